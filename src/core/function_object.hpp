// Internal layout of the C++-backed function objects (see pyclass.hpp).
#pragma once

#include "core/pyclass.hpp"

namespace core {

enum class FunctionKind { sync, coroutine, async_gen };

struct FunctionData {
    std::string name, qualname, module;
    nb::object name_object, qualname_object;  // the same as str, for each coroutine made
    nb::object module_object;                 // __module__ as str, or None
    Signature sig;
    FunctionKind kind = FunctionKind::sync;
    SyncImpl sync;
    AsyncImpl async;
    AsyncGenImpl async_gen;
    nb::object code;  // made on first use of __code__
    // The interpreter's own description of the function: what its builtin
    // faces (PyCFunction objects, method descriptors) are made from. The
    // strings hold the storage def.ml_name and def.ml_doc point into.
    std::string def_name, def_doc;
    const char* doc = nullptr;
    PyMethodDef def{};
};

// The function object (`vyrex._core.function`). It owns the function's data.
// A coroutine or async generator function is this object itself, whose
// __dict__ carries the markers asyncio tests; a plain function is seen
// through a builtin face that refers to it.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    FunctionData* data;
};

}  // namespace core
