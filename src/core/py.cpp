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

namespace {
// Guarded by the GIL.
int pauses = 0;
bool was_enabled = false;

// What the pauses hid from the collector since its last full collection.
struct Hidden {
    bool counting = false;      // the first of the current pauses began with the collector on
    Py_ssize_t made = 0;        // objects the counted builds made
    Py_ssize_t tracked = -1;    // objects tracked after the last full collection; -1: not counted yet
    Py_ssize_t full_seen = -1;  // full collections run when last looked at
} hidden;

Py_ssize_t as_size(nb::handle number) {
    Py_ssize_t n = PyLong_AsSsize_t(number.ptr());
    if (n == -1 && PyErr_Occurred()) raise_current();
    return n;
}

// gc.get_count()[0]: objects made, less those freed, since the youngest
// generation was last collected.
Py_ssize_t young_count(nb::handle gc) {
    return as_size(nb::object(nb::object(gc.attr("get_count")())[0]));
}

Py_ssize_t full_collections(nb::handle gc) {
    return as_size(nb::object(nb::object(gc.attr("get_stats")())[2]["collections"]));
}

Py_ssize_t tracked_objects(nb::handle gc) {
    return (Py_ssize_t)nb::len(gc.attr("get_objects")());
}

// The full collection the counted builds would have brought on. Whether the
// collector has run one of its own since is told by its statistics; then
// nothing is owed.
void catch_up(nb::handle gc) {
    Py_ssize_t full = full_collections(gc);
    if (full != hidden.full_seen) {
        hidden.made = 0;
        hidden.tracked = -1;
        hidden.full_seen = full;
        return;
    }
    if (hidden.made == 0) return;
    if (hidden.tracked < 0) hidden.tracked = tracked_objects(gc);
    if (hidden.made <= hidden.tracked / 4) return;
    PyGC_Collect();
    hidden.made = 0;
    hidden.tracked = tracked_objects(gc);
    hidden.full_seen = full_collections(gc);
}

// The pause begins with the young generations collected, so that at its end
// they hold the build's objects and nothing else. Those go to the oldest
// generation in one splice of the lists (gc.freeze() then gc.unfreeze()),
// instead of the next collections traversing every one of them to promote
// them there; they are counted for catch_up(). Left young while the program
// keeps frozen objects of its own, which unfreezing would release.
void settle(nb::handle gc) {
    if (as_size(nb::object(gc.attr("get_freeze_count")())) != 0) return;
    gc.attr("freeze")();
    gc.attr("unfreeze")();
}
}  // namespace

CollectorPause::CollectorPause() {
    if (pauses == 0) {
        hidden.counting = false;
        if (PyGC_IsEnabled()) {
            nb::object gc = import("gc");
            catch_up(gc);
            gc.attr("collect")(1);
            hidden.counting = true;
        }
    }
    if (pauses++ == 0) was_enabled = PyGC_Disable() == 1;
}

void CollectorPause::release() {
    ended = true;
    if (--pauses == 0 && was_enabled) PyGC_Enable();
}

void CollectorPause::end() {
    if (ended) return;
    if (pauses != 1 || !hidden.counting) return release();
    try {
        nb::object gc = import("gc");
        hidden.made += young_count(gc);
        settle(gc);
    } catch (...) {
        rethrow_after([&] { release(); });
    }
    release();
}

CollectorPause::~CollectorPause() {
    if (ended || !gil_held()) return;  // gil_held(): a thread stopped at exit
    release();
}

}  // namespace core::py
