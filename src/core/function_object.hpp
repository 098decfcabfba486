// Internal layout of the C++-backed function objects (see pyclass.hpp).
#pragma once

#include "core/pyclass.hpp"

namespace core {

// A parsed parameter list: positional-or-keyword names first, then
// keyword-only ones; *args and **kwargs by name.
struct Signature {
    std::vector<std::string> names;
    std::vector<nb::object> name_objects;  // the same names as interned str
    std::vector<nb::object> defaults;  // invalid handle: no default
    int n_positional = 0;
    int n_posonly = 0;
    std::string varargs_name, varkw_name;

    static Signature parse(const char* text);
};

enum class FunctionKind { sync, coroutine, async_gen };

struct FunctionData {
    std::string name, qualname, module;
    nb::object name_object, qualname_object;  // the same as str, for each coroutine made
    Signature sig;
    FunctionKind kind = FunctionKind::sync;
    SyncImpl sync;
    AsyncImpl async;
    AsyncGenImpl async_gen;
    nb::object code;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    FunctionData* data;
};

}  // namespace core
