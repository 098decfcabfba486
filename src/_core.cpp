// vyrex._core: the one place the shared types are registered. Every other
// module of the package imports it (core::shared_types) and builds its
// functions, coroutines and async generators on these types.
#include "core/module.hpp"

#include <nanobind/nanobind.h>

VYREX_MODULE(_core, m) {
    core::set_doc(m,
                  "Types shared by every vyrex extension module: C++-backed functions, coroutines and "
                  "async generators.");
    static core::SharedTypes types;
    core::create_shared_types(types);
    nb::setattr(m, "function", nb::handle((PyObject*)types.function));
    nb::setattr(m, "coroutine", nb::handle((PyObject*)types.coroutine));
    nb::setattr(m, "async_generator", nb::handle((PyObject*)types.async_gen));
    nb::setattr(m, "async_generator_step", nb::handle((PyObject*)types.async_gen_step));
    nb::setattr(m, "_types", core::py::check(PyCapsule_New(&types, "vyrex._core._types", nullptr)));
}
