// Internal layout of the C++-backed function objects (see pyclass.hpp).
#pragma once

#include "core/pyclass.hpp"

namespace core {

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
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    FunctionData* data;
};

}  // namespace core
