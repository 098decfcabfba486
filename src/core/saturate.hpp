// Saturating arithmetic on 64-bit file offsets and sizes.
//
// Offsets, sizes and counts come from results files and browsers; a sum that
// would wrap turns a huge value into a negative or small one and steers a
// read to the wrong place. Saturated, a huge sum stays huge: past the end of
// any file, so it reads nothing or to the end, as the unbounded value would.
#pragma once

#include "core/py.hpp"

#include <cstdint>
#include <limits>

namespace core {

inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// An integer argument as the interpreter takes it (operator.index), with
// values past the 64-bit range standing for the nearest end of it: for a
// size, a bound or a count that reads the same as the value itself would.
inline int64_t saturating_int64(nb::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) py::raise_current();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) py::raise_current();
    if (overflow) return overflow > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return n;
}

}  // namespace core
