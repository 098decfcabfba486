// A pool made for one blocking job, shut down on every way out.
//
// Readers load their documents off the event loop in an executor made for
// the call. `PoolGuard` owns that executor: `shutdown()` ends it on the normal
// path (raising what shutdown raises), and the destructor ends it on every
// other way out (an exception, a cancellation, the coroutine dropped
// unfinished), waiting for the worker. An exception in flight is kept across
// that shutdown; a failing shutdown there is reported as unraisable.
//
//     core::Async parse(nb::object self) {
//         nb::object document;
//         {
//             core::PoolGuard pool(core::global(module, "ThreadPoolExecutor")());
//             nb::object loading = pool.run(self.attr("get_root"));
//             document = co_await loading;
//             pool.shutdown();
//         }
//         ...
//     }
//
// `core::load_in_pool(make_pool, load)` is the whole pattern as one awaitable.
#pragma once

#include "core/aio.hpp"

namespace core {

class PoolGuard {
public:
    explicit PoolGuard(nb::object pool) : pool_(std::move(pool)) {}
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;
    ~PoolGuard();

    // loop.run_in_executor(pool, fn, *args): the future to await.
    template <class... A>
    nb::object run(nb::handle fn, A&&... args) {
        return running_loop().attr("run_in_executor")(pool_, fn, std::forward<A>(args)...);
    }
    // pool.shutdown(wait=True), once.
    void shutdown();
    nb::handle pool() const { return pool_; }

private:
    nb::object pool_;
};

// await load_in_pool(make_pool, load): runs load() in make_pool() and shuts
// that pool down on every way out; the result is load()'s.
nb::object load_in_pool(nb::handle make_pool, nb::handle load);

}  // namespace core
