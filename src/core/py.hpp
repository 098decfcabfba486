// Small shared helpers for code that talks to the interpreter: exceptions that
// keep their exact Python type and text, call-time lookup of module globals,
// and logger access.
//
// Guarantees: every helper either succeeds or throws nb::python_error with the
// interpreter's error state captured, so callers never see a half-set error.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <string>

namespace nb = nanobind;

namespace core {

// Raise `type(message)` as a C++ exception carrying the Python error.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(nb::handle type, const std::string& message);
// Re-raise the interpreter's current error (PyErr_Occurred() must be set).
[[noreturn]] void raise_current();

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

// Turn the C++ exception being handled (inside a catch block) into the
// interpreter's current error. Knows nb::python_error, py_exception,
// nanobind's built-in exceptions, std::bad_alloc and std::exception.
void set_error_from_current_exception() noexcept;

// The exception currently set in the interpreter, taken out of the error
// indicator (new reference, normalized, with its traceback attached).
PyObject* fetch_exception() noexcept;
// Set `exc` (an exception instance) as the current error; steals `exc`.
void restore_exception(PyObject* exc) noexcept;

// A module-level name looked up at call time, so that tests and callers
// that patch the module see their patch honoured.
nb::object global(nb::handle module, const char* name);

// Import helpers.
nb::object import(const char* module);
nb::object import_attr(const char* module, const char* name);

// logging.getLogger(name)
nb::object logger(const char* name);

// Shorthands for the interpreter's own text and truth operations.
inline nb::str str(nb::handle o) {
    return nb::str(o);
}
bool truthy(nb::handle o);

}  // namespace core
