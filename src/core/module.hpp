// Module set-up: objects a module keeps for its whole life, and the types
// every module shares.
//
// Module-lifetime objects. Whatever a module keeps beyond one call (its
// classes, imported callables, caches) is held in a `core::Kept` at namespace
// scope, in a struct of them or in a function-local static. A Kept takes its reference once,
// while the module initialises, and never releases it: static destructors
// run after the interpreter has finalised, when releasing a reference would
// touch freed memory. Kept has a trivial destructor, so no namespace-scope
// object of a module ever calls into the interpreter at exit. Plain
// `nb::object` variables at namespace scope are not used.
//
// Names. The texts a module uses as attribute names and mapping keys are
// interned once, into the module's name table: a struct `Names` of
// `nb::handle` members, each initialised with `core::py::intern("text")`,
// held in `inline core::NameTable<Names> names;` and made by the module's
// set-up (`names.make()`) before anything else runs. Code reads `names().x`.
//
// Shared types. The function type of the class builder and the coroutine,
// async generator and step types of the async bridge exist once per
// interpreter: the `vyrex._core` module creates them when it is imported
// and every other module takes them from there (`core::shared_types()`), so
// `type(coro)` is the same `vyrex._core.coroutine` whichever module made the
// coroutine. Modules reach `vyrex._core` only through the interpreter's
// import. The modules are single-phase and serve one interpreter.
#pragma once

#include "core/py.hpp"

#include <initializer_list>
#include <type_traits>

namespace core {

// A reference kept for the life of the process.
class Kept {
public:
    constexpr Kept() = default;
    // For a function-local static: `static const core::Kept cache{core::py::new_dict()};`
    explicit Kept(nb::handle value) : ptr_(Py_XNewRef(value.ptr())) {}
    // Takes a new reference to `value` (the previous one, if any, is dropped).
    Kept& operator=(nb::handle value) {
        PyObject* old = ptr_;
        ptr_ = Py_XNewRef(value.ptr());
        Py_XDECREF(old);
        return *this;
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    nb::handle get() const { return ptr_; }
    operator nb::handle() const { return ptr_; }
    PyObject* ptr() const { return ptr_; }
    const nb::handle* operator->() const { return reinterpret_cast<const nb::handle*>(&ptr_); }
    bool is_valid() const { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};
static_assert(sizeof(Kept) == sizeof(nb::handle) && std::is_trivially_destructible_v<Kept>);

// A module's table of interned names (see the top of this file). It holds a
// pointer only, so it is trivially destructible like Kept; the table is made
// once and kept for the life of the process.
template <typename Table>
class NameTable {
public:
    constexpr NameTable() = default;
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // Called by the module's set-up, with the GIL held. Kept out of line, so
    // that no reader of a name carries the table's construction inline.
    [[gnu::cold, gnu::noinline]] void make() {
        if (!table_) table_ = new Table();
    }
    // The table; made here if the set-up has not made it yet (the GIL is
    // held wherever names are used).
    const Table& operator()() {
        if (!table_) [[unlikely]]
            make();
        return *table_;
    }

private:
    const Table* table_ = nullptr;
};

// The types that exist once per interpreter.
struct SharedTypes {
    unsigned size = sizeof(SharedTypes);  // guards against mixing builds
    PyTypeObject* function = nullptr;
    PyTypeObject* coroutine = nullptr;
    PyTypeObject* async_gen = nullptr;
    PyTypeObject* async_gen_step = nullptr;
};

// The shared types, imported from vyrex._core on first use.
const SharedTypes& shared_types();

// For vyrex._core only: creates the types into `types` and makes them the
// ones this module's core uses.
void create_shared_types(SharedTypes& types);
void create_function_type(SharedTypes& types);  // pyclass.cpp
void create_bridge_types(SharedTypes& types);   // aio.cpp

// Sets the module docstring (every module says what it offers).
void set_doc(nb::handle module, const char* doc);

// A module's globals bound as its import statements would bind them; the code
// reads them at call time (`core::py::global`), so a patch on the module is seen.
//   import_modules(m, {"os", "concurrent.futures"})  import os, concurrent.futures
//   import_from(m, "functools", {"partial"})         from functools import partial
void import_modules(nb::handle module, std::initializer_list<const char*> names);
void import_from(nb::handle module, const char* from, std::initializer_list<const char*> names);

// For PyInit_ of every module, before anything else runs: a module is made
// in the main interpreter only. The package keeps process-wide state (the
// shared types, module-lifetime references, threads that take the main
// interpreter's lock), so in a sub-interpreter the import fails with an
// ImportError that says why (false), rather than wait for a lock its own
// thread holds or mix objects of two interpreters.
bool in_main_interpreter(const char* module);

}  // namespace core

// Every module is defined by one of these, never by NB_MODULE:
//   VYREX_MODULE(name, m)             a Python error raised while the module
//                                     body runs ends the import as an
//                                     ImportError caused by it, as NB_MODULE's;
//                                     KeyboardInterrupt and SystemExit pass
//                                     unchanged (Ctrl-C during an import is no
//                                     broken module)
//   VYREX_MODULE_OWN_ERRORS(name, m)  ends it as that very error, as a failing
//                                     statement in the body of a Python module
//                                     does (for modules whose import failures
//                                     callers tell apart by their type)
// Both follow NB_MODULE of the pinned nanobind line, and run the module's whole
// initialisation, nanobind's own part included, in a native scope (core/py.hpp):
// a daemon thread importing the module when the interpreter exits waits there
// instead of unwinding the half-made module without the GIL.
#define VYREX_MODULE(name, variable) VYREX_MODULE_IMPL(name, variable, false)
#define VYREX_MODULE_OWN_ERRORS(name, variable) VYREX_MODULE_IMPL(name, variable, true)
#define VYREX_MODULE_IMPL(name, variable, own_errors)                                                               \
    static void vyrex_##name##_exec_impl(nanobind::module_);                                                        \
    static int vyrex_##name##_exec(PyObject* m) {                                                                   \
        core::py::NativeScope native;                                                                               \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                                    \
        if (!nanobind::detail::internals) return -1;                                                                \
        try {                                                                                                       \
            vyrex_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                                       \
            return 0;                                                                                               \
        } catch (nanobind::python_error & e) {                                                                      \
            bool interrupt = e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);                     \
            e.restore();                                                                                            \
            if (!(own_errors) && !interrupt)                                                                        \
                nanobind::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension."); \
        } catch (const std::exception& e) {                                                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                                                           \
        }                                                                                                           \
        return -1;                                                                                                  \
    }                                                                                                               \
    static PyObject* vyrex_##name##_def = nullptr;                                                                  \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                            \
    extern "C" PyObject* PyInit_##name(void) {                                                                      \
        if (!core::in_main_interpreter(#name)) return nullptr;                                                      \
        core::py::NativeScope native;                                                                               \
        nanobind::detail::init_singletons();                                                                        \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                                              \
        if (!vyrex_##name##_def)                                                                                    \
            vyrex_##name##_def = NB_CALL(module_new)(#name, nullptr, (void*)vyrex_##name##_exec, NB_ABI_MINOR_TAG); \
        return vyrex_##name##_def;                                                                                  \
    }                                                                                                               \
    void vyrex_##name##_exec_impl(nanobind::module_ variable)

#undef NB_MODULE
#define NB_MODULE(name, variable) static_assert(false, "define the module with VYREX_MODULE (core/module.hpp)")
