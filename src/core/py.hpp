// The Python operations of the package, in one namespace (core::py): raising
// and carrying interpreter errors, interned names, module-level names read at
// call time, imports, and the operations code that walks Python data uses.
//
// Each operation does exactly what the Python expression in its comment does,
// including the exception it raises; a direct C API path is taken only for
// exact dicts and lists, where the result is identical. Every failure throws
// nb::python_error with the interpreter's error state captured, so callers
// never see a half-set error.
//
// Also here, because walks need it: `RecursionGuard` (one level of a
// recursive walk counts as one Python call, so deep input raises
// RecursionError instead of exhausting the C stack).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace nb = nanobind;

namespace core::py {

// --- errors ------------------------------------------------------------------

// Raise `type(message)` as a C++ exception carrying the Python error.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(nb::handle type, const std::string& message);
// Re-raise the interpreter's current error. A C API call that failed without
// setting one raises SystemError, as the interpreter does for such a call,
// rather than carrying no error at all.
[[noreturn]] void raise_current();

// Takes ownership of a new reference returned by the C API, or raises.
inline nb::object check(PyObject* result) {
    if (!result) raise_current();
    return nb::steal(result);
}

// An error raised by pure C++ code that may run without the GIL (executor
// jobs). It holds no Python references; `restore()` turns it into the
// Python exception once the GIL is held again.
struct py_exception : std::exception {
    PyObject* type;  // a built-in exception type (immortal for our purposes)
    std::string message;
    int errnum = 0;  // when set: OSError(errnum, strerror, filename)
    std::string filename;

    py_exception(PyObject* type_, std::string message_) : type(type_), message(std::move(message_)) {}
    const char* what() const noexcept override { return message.c_str(); }
    void restore() const;
};

// OSError subclass for errno, as the interpreter raises it for `filename`.
[[noreturn]] void raise_os_error(int errnum, const std::string& filename);

// A daemon thread that asks for the GIL back while the interpreter shuts down
// is stopped with pthread_exit, which unwinds its stack with
// abi::__forced_unwind. That unwind must reach the thread's entry: a handler
// that ends without rethrowing it, or a noexcept frame it meets, aborts the
// process ("exception not rethrown"). So every `catch (...)` starts with
// this call, which lets the forced unwind go on and returns for anything else.
inline void rethrow_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {}
}

// Marks a stretch of the package's native code on this thread's stack, from a
// call out of the interpreter until it returns. Unwinding those frames at exit
// is not enough by itself: their destructors release Python references, and
// on a stopped thread they would run without the GIL while the main thread
// tears the interpreter down. So a thread stopped at exit while it runs
// native code waits there for the process to end, before any of its frames is
// unwound, as the interpreter itself does from 3.14 on; it holds no GIL and
// touches nothing meanwhile. (Where the C library offers no way to wait
// there, the forced unwind passes as described above.)
class NativeScope {
public:
    NativeScope() : thread_(main_thread_now() ? nullptr : &state()) {
        if (thread_ && thread_->depth++ == 0) enter(*thread_);
    }
    ~NativeScope() {
        if (thread_ && --thread_->depth == 0) leave(*thread_);
    }
    NativeScope(const NativeScope&) = delete;
    NativeScope& operator=(const NativeScope&) = delete;

    // Called where a copy of the core hands out its native entry points
    // (functions, the bridge types): the interpreter's main thread, the one
    // that shuts it down, is never stopped, so its scopes cost a compare.
    static void remember_main_thread();

    // This thread's scopes: how deep they nest, and the exit handler of the
    // outermost (made on the thread's first scope, freed when the thread ends).
    struct Thread {
        int depth = 0;
        void* handler = nullptr;
    };

private:
    static bool main_thread_now() { return main_thread != 0 && main_thread == (unsigned long)pthread_self(); }
    static Thread& state() {
        static thread_local constinit Thread thread;
        return thread;
    }
    static void enter(Thread& thread);
    static void leave(Thread& thread);

    static inline unsigned long main_thread = 0;  // as PyThread_get_thread_ident gives it; 0: not known
    Thread* thread_;
};

// A slot function of a type (or any other C entry the interpreter calls),
// run inside a native scope: `{Py_tp_dealloc, (void*)in_native_scope<dealloc>}`.
// Every way into the package's native code starts a scope, as a thread can be
// stopped wherever Python code runs: a release, an allocation that collects
// garbage, a callback.
template <auto F>
struct InNativeScope;
template <class R, class... A, R (*F)(A...)>
struct InNativeScope<F> {
    static R call(A... args) {
        NativeScope native;
        return F(args...);
    }
};
template <auto F>
inline constexpr auto in_native_scope = &InNativeScope<F>::call;

// Turn the C++ exception being handled (inside a catch block) into the
// interpreter's current error. Knows nb::python_error, py_exception,
// nanobind's built-in exceptions, std::bad_alloc and std::exception; a
// thread's forced unwind goes on (see rethrow_forced_unwind).
void set_error_from_current_exception();

// The exception currently set in the interpreter, taken out of the error
// indicator (new reference, normalized, with its traceback attached).
PyObject* fetch_exception() noexcept;
// Set `exc` (an exception instance) as the current error; steals `exc`.
void restore_exception(PyObject* exc) noexcept;

// --- catch blocks that run Python code ----------------------------------------
//
// nb::python_error's destructor takes the GIL back, from a noexcept frame: on
// a thread stopped at exit that ends the process. So a handler that runs
// Python code (where such a stop may come) first takes the error out of the
// python_error it caught, leaving it empty.

// The Python exception that `e` carries (a new reference); `e` is left empty
// and is not rethrown.
inline PyObject* take_error(nb::python_error& e) {
    e.restore();
    return fetch_exception();
}

// Inside a catch block: the Python exception being handled, taken out of its
// python_error (see take_error); null when a C++ exception of another kind is
// being handled.
inline PyObject* take_handled_error() {
    try {
        throw;
    } catch (nb::python_error& e) {
        return e.value() ? take_error(e) : nullptr;
    } catch (...) {
        rethrow_forced_unwind();
        return nullptr;
    }
}

// Inside a catch block: cleanup(), then the exception being handled goes on,
// as `catch (...) { cleanup(); throw; }` does; an exception from cleanup()
// takes its place. A Python error is held by its exception object meanwhile
// (see take_error); a thread stopped inside cleanup() leaves it behind.
template <class F>
[[noreturn]] void rethrow_after(F&& cleanup) {
    rethrow_forced_unwind();
    PyObject* exc = take_handled_error();
    if (!exc) {
        cleanup();
        throw;
    }
    try {
        cleanup();
    } catch (...) {
        rethrow_forced_unwind();
        Py_DECREF(exc);
        throw;
    }
    restore_exception(exc);
    throw nb::python_error();
}

// Whether this thread holds the GIL. A thread stopped at interpreter exit
// unwinds without it: cleanup that touches the interpreter (a lock's release,
// a recursion level left) is skipped then, as the interpreter skips the rest
// of a stopped thread.
inline bool gil_held() {
    return PyGILState_Check() == 1;
}

// f() with the GIL released; it must not touch Python objects. The GIL is
// taken back by a plain call once f has ended, not by a destructor: a thread
// stopped there at exit unwinds from a frame that lets the unwind pass, also
// when f ended with an exception (which is rethrown with the GIL held).
// A forced unwind inside f passes without taking the GIL back.
template <class F>
auto without_gil(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "without_gil returns values");
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> result;
    std::exception_ptr error;
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<R>) {
            f();
        } else {
            result.emplace(f());
        }
    } catch (...) {
        rethrow_forced_unwind();
        error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// --- names, globals, imports -------------------------------------------------

// The interned str of `text`, kept for the life of the process. `text` must
// have static storage (a literal or a static table of them): the str is
// remembered by the text's address, so a name asked for again costs a table
// probe. Modules take their names once, into their name table, at set-up.
nb::handle intern(const char* text);

// A module-level name looked up at call time, so that tests and callers
// that patch the module see their patch honoured.
nb::object global(nb::handle module, nb::handle name);
inline nb::object global(nb::handle module, const char* name) {
    return global(module, intern(name));
}

// import module; from module import name
nb::object import(const char* module);
nb::object import_attr(const char* module, const char* name);

// logging.getLogger(name)
nb::object logger(const char* name);

// --- operations --------------------------------------------------------------

// bool(value)
inline bool truthy(nb::handle value) {
    if (value.is_none()) return false;
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_current();
    return r == 1;
}

// a == b
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

inline bool is_dict(nb::handle value) {
    return PyDict_Check(value.ptr());
}

// obj.name(*args)
template <typename... A>
nb::object call_method(nb::handle obj, nb::handle name, A... args) {
    PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr));
}

// f(*args)
template <typename... A>
nb::object call(nb::handle f, A... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name
inline nb::object getattr(nb::handle obj, nb::handle name) {
    return check(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// vars(obj): the instance dict itself
inline nb::object instance_dict(nb::handle obj) {
    return check(PyObject_GenericGetDict(obj.ptr(), nullptr));
}

// obj.name = value
inline void setattr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) raise_current();
}

// obj[key]
inline nb::object item(nb::handle obj, nb::handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        raise_current();
    }
    return check(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// obj.get(key) / obj.get(key, fallback)
inline nb::object get(nb::handle obj, nb::handle key, nb::handle fallback = nb::handle()) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) raise_current();
        return fallback ? nb::borrow(fallback) : nb::none();
    }
    if (fallback) return call_method(obj, intern("get"), key, fallback);
    return call_method(obj, intern("get"), key);
}

// obj[key] = value
inline void set_item(nb::handle obj, nb::handle key, nb::handle value) {
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                         : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (r < 0) raise_current();
}

// obj.pop(key, fallback)
inline nb::object pop(nb::handle obj, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (!value) {
            if (PyErr_Occurred()) raise_current();
            return nb::borrow(fallback);
        }
        nb::object kept = nb::borrow(value);
        if (PyDict_DelItem(obj.ptr(), key.ptr()) < 0) raise_current();
        return kept;
    }
    return call_method(obj, intern("pop"), key, fallback);
}

// key in obj
inline bool contains(nb::handle obj, nb::handle key) {
    int r = PySequence_Contains(obj.ptr(), key.ptr());
    if (r < 0) raise_current();
    return r == 1;
}

// str(value)
inline nb::str str(nb::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (!text) raise_current();
    return nb::steal<nb::str>(text);
}
// value.lower()
inline nb::object lower(nb::handle value) {
    return call_method(value, intern("lower"));
}
// int(value), float(value)
inline nb::object to_int(nb::handle value) {
    return check(PyNumber_Long(value.ptr()));
}
inline nb::object to_float(nb::handle value) {
    return check(PyNumber_Float(value.ptr()));
}

// a + b, a - b, a * b, -a
inline nb::object add(nb::handle a, nb::handle b) {
    return check(PyNumber_Add(a.ptr(), b.ptr()));
}
inline nb::object subtract(nb::handle a, nb::handle b) {
    return check(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline nb::object multiply(nb::handle a, nb::handle b) {
    return check(PyNumber_Multiply(a.ptr(), b.ptr()));
}
inline nb::object negative(nb::handle a) {
    return check(PyNumber_Negative(a.ptr()));
}

// len(obj), as an int object
inline nb::object len(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) raise_current();
    return check(PyLong_FromSsize_t(n));
}

// {}, [], int(value)
inline nb::dict new_dict() {
    return nb::steal<nb::dict>(check(PyDict_New()).release());
}
inline nb::list new_list() {
    return nb::steal<nb::list>(check(PyList_New(0)).release());
}
inline nb::object integer(long value) {
    return check(PyLong_FromLong(value));
}

// list.append(value)
inline void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) raise_current();
}

// for item in iterable: fn(item)
template <typename Fn>
void for_each(nb::handle iterable, Fn&& fn) {
    if (PyList_CheckExact(iterable.ptr())) {
        // Indexing keeps the loop correct even if fn grows the list, as Python's does.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i)
            fn(nb::borrow(PyList_GET_ITEM(iterable.ptr(), i)));
        return;
    }
    nb::object it = check(PyObject_GetIter(iterable.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) fn(nb::steal(next));
    if (PyErr_Occurred()) raise_current();
}

// list.extend(iterable)
inline void extend(nb::handle list, nb::handle iterable) {
    for_each(iterable, [&](nb::handle value) { append(list, value); });
}

// sep.join(item for item in items if item)
inline nb::object join_truthy(const char* sep, nb::handle items) {
    nb::list parts = new_list();
    for_each(items, [&](nb::handle value) {
        if (truthy(value)) append(parts, value);
    });
    nb::object separator = check(PyUnicode_FromString(sep));
    return check(PyUnicode_Join(separator.ptr(), parts.ptr()));
}

inline nb::object join_truthy(const char* sep, std::initializer_list<nb::handle> items) {
    nb::list list = new_list();
    for (nb::handle h : items) list.append(h);
    return join_truthy(sep, list);
}

// One level of a recursive walk, counted as a Python call: past the
// interpreter's recursion limit it raises RecursionError (naming `where`).
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) raise_current();
    }
    ~RecursionGuard() {
        if (gil_held()) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// --- making objects ------------------------------------------------------------
//
// Every Python object the package makes from C++ values is made by one of
// these, by new_dict(), new_list() and integer() above, or by check() around
// the C API call that makes it: when memory runs out it raises the
// interpreter's MemoryError, as the same expression in Python does, and never
// hands a null object on to the next operation. Each costs the C API call and
// a null test.
//
// nanobind's default constructors of list, dict and set do not check their
// result, and its str(const char*) raises a RuntimeError of its own in place
// of the MemoryError: use these instead. The constructors that convert a
// value (nb::str(obj), nb::list(obj), nb::tuple(obj), nb::int_, nb::float_,
// nb::bytes, nb::cast, nb::make_tuple) do raise the interpreter's error, and
// nb::tuple() is the interpreter's empty tuple, which always exists.

// set()
inline nb::set new_set() {
    return nb::steal<nb::set>(check(PySet_New(nullptr)).release());
}

// A tuple of `size` slots, each to be filled once with PyTuple_SET_ITEM.
inline nb::tuple new_tuple(Py_ssize_t size) {
    return nb::steal<nb::tuple>(check(PyTuple_New(size)).release());
}

// The str of UTF-8 text (a literal, a std::string, a view): MemoryError, or
// UnicodeDecodeError for text that is not UTF-8.
inline nb::str text(const char* utf8) {
    return nb::steal<nb::str>(check(PyUnicode_FromString(utf8)).release());
}
inline nb::str text(const char* utf8, size_t size) {
    return nb::steal<nb::str>(check(PyUnicode_FromStringAndSize(utf8, static_cast<Py_ssize_t>(size))).release());
}
inline nb::str text(std::string_view utf8) {
    return text(utf8.data(), utf8.size());
}

// The name of a codec error handler a caller passed (`errors` of
// bytes.decode: "strict", "replace", ...): TypeError unless it is text. The
// name itself is checked by the codec, when it first meets an error.
inline std::string codec_errors(nb::handle errors) {
    if (!PyUnicode_Check(errors.ptr()))
        raise(PyExc_TypeError, std::string("errors must be str, not ") + Py_TYPE(errors.ptr())->tp_name);
    Py_ssize_t size;
    const char* name = PyUnicode_AsUTF8AndSize(errors.ptr(), &size);
    if (!name) raise_current();
    return std::string(name, size_t(size));
}

}  // namespace core::py
