// Load in a pool made for one job, and shut the pool down on every way out.
//
// Readers load their documents off the event loop in an executor made for
// that one load. `co_await core::load_in_pool(pool, job, args...)` runs
// job(*args) in `pool` through the running loop and owns the pool from then
// on: it is shut down, waiting for its worker, after the result, after a
// failure of the job or of the await (a cancelled task included), and when
// the awaiting coroutine is dropped unfinished. An exception in flight is
// kept across that last shutdown; a shutdown failing there is reported as
// unraisable.
//
//     core::Async parse(nb::object self) {
//         nb::object pool = core::py::global(module, "ThreadPoolExecutor")();  // patchable
//         nb::object document = co_await core::load_in_pool(pool, self.attr("get_root"));
//         ...
//     }
#pragma once

#include "core/aio.hpp"

#include <utility>

namespace core {

// pool.shutdown(wait=True)
inline void shut_down(nb::handle pool) {
    pool.attr("shutdown")(nb::arg("wait") = true);
}

// The awaiter of load_in_pool.
class PoolLoad : public PyAwaiter {
public:
    PoolLoad(nb::object pool, nb::handle future) : PyAwaiter(future), pool_(std::move(pool)) {}
    PoolLoad(PoolLoad&&) = default;
    // Shuts the pool down when the awaiting frame is destroyed unfinished.
    // That waits for the worker, giving up the GIL: a thread stopped there at
    // exit unwinds out of this destructor, so it must let the unwind pass.
    ~PoolLoad() noexcept(false);

    nb::object await_resume();

private:
    nb::object pool_;
};

// co_await load_in_pool(pool, job, args...): job(*args) run in `pool` by the
// running loop; its result, once the pool is shut down.
template <class... A>
PoolLoad load_in_pool(nb::object pool, nb::handle job, A&&... args) {
    nb::object future;
    try {
        future = running_loop().attr("run_in_executor")(pool, job, std::forward<A>(args)...);
    } catch (...) {
        py::rethrow_after([&] { shut_down(pool); });
    }
    return PoolLoad(std::move(pool), future);
}

}  // namespace core
