#include "core/py.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

// The C library's cleanup handlers of the original kind: a thread that exits
// (pthread_exit) runs each one whose frame the unwind has left before that
// frame's own cleanup. Weak: a C library without them leaves the unwind as it is.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg)
    __attribute__((weak));
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute) __attribute__((weak));

namespace core::py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise(nb::handle type, const std::string& message) {
    raise(type.ptr(), message);
}

void raise_current() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void py_exception::restore() const {
    if (errnum != 0) {
        errno = errnum;
        if (filename.empty())
            PyErr_SetFromErrno(type);
        else
            PyErr_SetFromErrnoWithFilename(type, filename.c_str());
        return;
    }
    PyErr_SetString(type, message.c_str());
}

void raise_os_error(int errnum, const std::string& filename) {
    errno = errnum;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw nb::python_error();
}

namespace {

// A stopped thread's last stop: it waits for the process to end.
[[noreturn]] void wait_for_process_end(void*) {
    for (;;) pause();
}

bool exit_handlers_offered() {
    return _pthread_cleanup_push && _pthread_cleanup_pop;
}

}  // namespace

// The handler lives on the heap, outside the thread's stack: the exit's
// unwind counts it as left at its very first frame, so it runs before the
// destructors of any frame. It is made on the thread's first scope and freed
// when the thread ends.
void NativeScope::enter(Thread& thread) {
    if (!exit_handlers_offered()) return;
    if (!thread.handler) {
        static const pthread_key_t key = [] {
            pthread_key_t k;
            pthread_key_create(&k, [](void* handler) {
                state().handler = nullptr;
                delete static_cast<_pthread_cleanup_buffer*>(handler);
            });
            return k;
        }();
        auto* handler = new _pthread_cleanup_buffer();
        pthread_setspecific(key, handler);
        thread.handler = handler;
    }
    _pthread_cleanup_push(static_cast<_pthread_cleanup_buffer*>(thread.handler), wait_for_process_end, nullptr);
}

void NativeScope::remember_main_thread() {
    if (main_thread != 0) return;
    main_thread = nb::cast<unsigned long>(import_attr("threading", "main_thread")().attr("ident"));
    // In a child, the thread that forked is the interpreter's main thread.
    pthread_atfork(nullptr, nullptr, [] { main_thread = (unsigned long)pthread_self(); });
}

void NativeScope::leave(Thread& thread) {
    if (thread.handler) _pthread_cleanup_pop(static_cast<_pthread_cleanup_buffer*>(thread.handler), 0);
}

namespace {

// The interpreter's exception type for one of nanobind's built-in exceptions.
PyObject* builtin_type(nb::exception_type type) {
    using T = nb::exception_type;
    static const std::pair<T, PyObject*> types[] = {
        {T::stop_iteration, PyExc_StopIteration}, {T::index_error, PyExc_IndexError},
        {T::key_error, PyExc_KeyError},           {T::value_error, PyExc_ValueError},
        {T::type_error, PyExc_TypeError},         {T::buffer_error, PyExc_BufferError},
        {T::import_error, PyExc_ImportError},     {T::attribute_error, PyExc_AttributeError},
    };
    for (const auto& [kind, exc] : types)
        if (kind == type) return exc;
    return PyExc_RuntimeError;
}

}  // namespace

void set_error_from_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const py_exception& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(builtin_type(e.type()), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

PyObject* fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

void restore_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = (PyObject*)Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

nb::handle intern(const char* text) {
    // Keyed by the text's address (static storage): a small direct-mapped
    // table in front of the map answers a name asked for again at once.
    struct Slot {
        const char* key;
        PyObject* value;
    };
    static Slot recent[512] = {};
    Slot& slot = recent[(reinterpret_cast<uintptr_t>(text) >> 3) & 511];
    if (slot.key == text) return slot.value;
    static auto* cache = new std::unordered_map<const char*, PyObject*>();  // kept for the process
    auto it = cache->find(text);
    PyObject* s;
    if (it != cache->end()) {
        s = it->second;
    } else {
        s = PyUnicode_InternFromString(text);
        if (!s) raise_current();
        cache->emplace(text, s);  // the reference is kept for the life of the process
    }
    slot = {text, s};
    return s;
}

nb::object global(nb::handle module, nb::handle name) {
    // A plain module answers from its namespace; anything else (a module
    // replaced by a caller, a module class of its own) as Python reads it.
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());  // borrowed
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) raise_current();
    }
    return module.attr(name);
}

nb::object import(const char* module) {
    return nb::module_::import_(module);
}

nb::object import_attr(const char* module, const char* name) {
    return import(module).attr(name);
}

nb::object logger(const char* name) {
    return import_attr("logging", "getLogger")(name);
}

}  // namespace core::py
