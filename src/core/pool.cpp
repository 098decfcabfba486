#include "core/pool.hpp"

namespace core {

void PoolGuard::shutdown() {
    if (!pool_.is_valid()) return;
    nb::object pool = std::move(pool_);
    pool.attr("shutdown")(nb::arg("wait") = true);
}

PoolGuard::~PoolGuard() {
    if (!pool_.is_valid()) return;
    PyObject* pending = fetch_exception();
    PyObject* r = PyObject_CallMethod(pool_.ptr(), "shutdown", "O", Py_True);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(pool_.ptr());
    if (pending) restore_exception(pending);
}

namespace {

Async load_in_pool_body(nb::object make_pool, nb::object load) {
    PoolGuard pool(make_pool());
    nb::object loading = pool.run(load);
    nb::object result = co_await loading;
    pool.shutdown();
    co_return result;
}

}  // namespace

nb::object load_in_pool(nb::handle make_pool, nb::handle load) {
    return make_coroutine(load_in_pool_body(nb::borrow(make_pool), nb::borrow(load)), "load_in_pool",
                          "load_in_pool");
}

}  // namespace core
