/*
 * Gives a module its view of the shared type table and sets up its docstring and globals. The
 * module that creates the types passes its own table to create_shared_types, which sets the cached
 * pointer directly; elsewhere the first shared_types() call fetches the table through a capsule.
 * Failures are thrown as C++ exceptions, except that in_main_interpreter sets the Python error and
 * returns false.
 */
#include "core/module.hpp"

#include <string>

namespace core {

namespace {

// Not owned: the table must outlive every use of this pointer.
const SharedTypes* types = nullptr;

constexpr const char* capsule_name = "vyrex._core._types";

}  // namespace

const SharedTypes& shared_types() {
    if (!types) {
        nb::object capsule = py::import("vyrex._core").attr("_types");
        auto* found = (const SharedTypes*)PyCapsule_GetPointer(capsule.ptr(), capsule_name);
        if (!found) py::raise_current();
        // size is the first member, so it can be read before the rest of the layout is relied on.
        if (found->size != sizeof(SharedTypes))
            py::raise(PyExc_ImportError, "vyrex._core comes from a different build than this module");
        // Stored only after both checks, so after a failure the next call tries again.
        types = found;
    }
    return *types;
}

void create_shared_types(SharedTypes& t) {
    types = &t;                               // set first: making the types already asks for them
    py::NativeScope::remember_main_thread();  // for the bridge types' slots, which are this copy's
    create_function_type(t);
    create_bridge_types(t);
}

bool in_main_interpreter(const char* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "the vyrex extension module '%s' cannot be imported in a sub-interpreter: the package "
                 "keeps process-wide state and runs in the main interpreter only",
                 module);
    return false;
}

void set_doc(nb::handle module, const char* doc) {
    nb::setattr(module, "__doc__", py::text(doc));
}

void import_modules(nb::handle module, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        nb::object imported = py::import(name);
        // `import a.b` binds `a`, with `a.b` loaded.
        std::string top(name, std::strcspn(name, "."));
        // For "concurrent.futures" top is "concurrent", so the package is bound; for "os" the two
        // match and the object just imported is used.
        nb::setattr(module, top.c_str(), top == name ? imported : py::import(top.c_str()));
    }
}

void import_from(nb::handle module, const char* from, std::initializer_list<const char*> names) {
    nb::list fromlist = py::new_list();
    for (const char* name : names) fromlist.append(py::text(name));
    // As `from x import a` does: submodules named in the list are loaded too.
    PyObject* found = PyImport_ImportModuleLevel(from, nullptr, nullptr, fromlist.ptr(), 0);
    if (!found) py::raise_current();
    nb::object source = nb::steal(found);
    for (const char* name : names) nb::setattr(module, name, source.attr(name));
}

}  // namespace core
