/*
 * Holds the awaited result or error while the pool shuts down; the destructor covers a load that
 * was never resumed.
 */
#include "core/pool.hpp"

namespace core {

PoolLoad::~PoolLoad() noexcept(false) {
    if (!pool_.is_valid() || !py::gil_held()) return;
    PyObject* pending = py::fetch_exception();
    PyObject* done = PyObject_CallMethod(pool_.ptr(), "shutdown", "O", Py_True);
    if (done)
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(pool_.ptr());
    if (pending) py::restore_exception(pending);
}

nb::object PoolLoad::await_resume() {
    nb::object result;
    try {
        result = PyAwaiter::await_resume();
    } catch (...) {
        // pool_ is emptied before the call, so the destructor won't shut down again, even if this
        // raises.
        py::rethrow_after([&] { shut_down(std::exchange(pool_, nb::object())); });
    }
    shut_down(std::exchange(pool_, nb::object()));
    return result;
}

}  // namespace core
