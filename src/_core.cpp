// vyrex._core: the one place the shared types are registered. Every other
// module of the package imports it (core::shared_types) and builds its
// functions, coroutines and async generators on these types. It also offers
// the package's Python modules the core's host rule (core/hosts.hpp), so that
// the viewer's server compares hosts as the live view compares origins.
#include "core/hosts.hpp"
#include "core/module.hpp"
#include "core/pyclass.hpp"

#include <nanobind/nanobind.h>

VYREX_MODULE(_core, m) {
    core::set_doc(m,
                  "Types shared by every vyrex extension module: C++-backed functions, coroutines and "
                  "async generators; the host rule of the viewer (browser_host).");
    static core::SharedTypes types;
    core::create_shared_types(types);
    nb::setattr(m, "function", nb::handle((PyObject*)types.function));
    nb::setattr(m, "coroutine", nb::handle((PyObject*)types.coroutine));
    nb::setattr(m, "async_generator", nb::handle((PyObject*)types.async_gen));
    nb::setattr(m, "async_generator_step", nb::handle((PyObject*)types.async_gen_step));
    nb::setattr(m, "_types", core::py::check(PyCapsule_New(&types, "vyrex._core._types", nullptr)));
    core::def(
        m, "browser_host", "text", [](nb::object text) { return core::hosts::browser_host(text); },
        "The host `text` names as a browser's URL parser reads it (IPv4 number forms dotted, names by "
        "UTS-46 in lower-case ASCII without a final dot, IPv6 in brackets), or None when no browser "
        "would ask for it.");
}
