// What every results reader does the same way: derive from the base reader,
// load its document off the event loop in a pool made for that one load, and
// fill the job information that comes from the reader's own arguments.
//
// A reader's `parse()` reads as: make the pool, `co_await load_in_pool(...)`,
// build the mapping from the loaded document, end in the base `parse()`.
#pragma once

#include "core/aio.hpp"
#include "core/py.hpp"

#include <utility>

namespace vyrex::reader {

// The base class every reader derives from. Without the section model a
// reader module refuses to load, so the registry leaves it out.
inline nb::object base_results_parser() {
    nb::object base = core::import_attr("vyrex.log.commands.parser.base_parser", "BaseResultsParser");
    if (base.is_none()) core::raise(PyExc_ImportError, "BaseResultsParser is not available");
    return base;
}

// pool.shutdown(wait=True)
inline void shut_down(nb::handle pool) { pool.attr("shutdown")(nb::arg("wait") = true); }

// Awaits one job run in a pool of its own. The pool is shut down, waiting for
// its worker, on every way out: after the result, after a failure of the job
// or of the await (a cancelled task included), and when the awaiting
// coroutine is dropped unfinished.
class PoolLoad : public core::PyAwaiter {
public:
    PoolLoad(nb::object pool, nb::handle future) : core::PyAwaiter(future), pool_(std::move(pool)) {}
    PoolLoad(PoolLoad&&) = default;
    ~PoolLoad() {
        if (!pool_.is_valid()) return;
        PyObject* pending = core::fetch_exception();
        PyObject* done = PyObject_CallMethod(pool_.ptr(), "shutdown", "O", Py_True);
        if (done)
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(pool_.ptr());
        if (pending) core::restore_exception(pending);
    }

    nb::object await_resume() {
        nb::object result;
        try {
            result = core::PyAwaiter::await_resume();
        } catch (...) {
            shut_down(std::exchange(pool_, nb::object()));
            throw;
        }
        shut_down(std::exchange(pool_, nb::object()));
        return result;
    }

private:
    nb::object pool_;
};

// co_await load_in_pool(pool, job, args...): job(*args) run in `pool` by the
// running loop; its result, once the pool is shut down.
template <class... Args>
PoolLoad load_in_pool(nb::object pool, nb::handle job, Args&&... args) {
    nb::object future;
    try {
        future = core::running_loop().attr("run_in_executor")(pool, job, std::forward<Args>(args)...);
    } catch (...) {
        shut_down(pool);
        throw;
    }
    return PoolLoad(std::move(pool), future);
}

// Where a reader's job information has `job` (the suite name again): right
// after `archive_location`, or just before `meta_info`.
enum class JobKey { after_archive_location, before_meta_info };

// The keys of the job information that a reader takes from its own
// arguments, appended in the reader's order: archive_location, related_id,
// component, branch, created_by, meta_info, and `job` where `at` says.
inline void add_reader_fields(nb::handle meta, nb::handle reader, JobKey at) {
    nb::dict m = nb::borrow<nb::dict>(meta);
    PyObject* location = PyObject_Str(nb::object(reader.attr("archive").attr("file")).ptr());
    if (!location) core::raise_current();
    m["archive_location"] = nb::steal(location);
    if (at == JobKey::after_archive_location) m["job"] = nb::object(m["suite_name"]);
    for (const char* key : {"related_id", "component", "branch", "created_by"}) m[key] = reader.attr(key);
    if (at == JobKey::before_meta_info) m["job"] = nb::object(m["suite_name"]);
    m["meta_info"] = reader.attr("meta_info");
}

}  // namespace vyrex::reader
