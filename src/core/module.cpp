#include "core/module.hpp"

namespace core {

namespace {

const SharedTypes* types = nullptr;

constexpr const char* capsule_name = "vyrex._core._types";

}  // namespace

nb::handle interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) raise_current();
    return s;  // the reference is kept for the life of the process
}

const SharedTypes& shared_types() {
    if (!types) {
        nb::object capsule = import("vyrex._core").attr("_types");
        auto* found = (const SharedTypes*)PyCapsule_GetPointer(capsule.ptr(), capsule_name);
        if (!found) raise_current();
        if (found->size != sizeof(SharedTypes))
            raise(PyExc_ImportError, "vyrex._core comes from a different build than this module");
        types = found;
    }
    return *types;
}

void create_shared_types(SharedTypes& t) {
    types = &t;  // set first: making the types already asks for them
    create_function_type(t);
    create_bridge_types(t);
}

void set_doc(nb::handle module, const char* doc) { nb::setattr(module, "__doc__", nb::str(doc)); }

}  // namespace core
