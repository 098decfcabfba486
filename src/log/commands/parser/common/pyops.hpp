// Small Python operations shared by the XML readers, each doing exactly what
// the matching Python expression does (and raising what it raises).
#pragma once

#include "core/py.hpp"

#include <initializer_list>

namespace vyrex::xml::py {

[[noreturn]] inline void fail() { throw nb::python_error(); }

inline nb::object check(PyObject *result) {
  if (!result) fail();
  return nb::steal(result);
}

// An interned text kept for the life of the process.
inline nb::handle intern(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (!s) fail();
  return s;
}

inline bool truthy(nb::handle value) {
  if (value.is_none()) return false;
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) fail();
  return r == 1;
}

inline bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) fail();
  return r == 1;
}

// obj.name(*args)
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
  PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  return check(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr));
}

// f(*args)
template <typename... Args>
nb::object call(nb::handle f, Args... args) {
  PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
  return check(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline nb::object getattr(nb::handle obj, nb::handle name) { return check(PyObject_GetAttr(obj.ptr(), name.ptr())); }

inline void setattr(nb::handle obj, nb::handle name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) fail();
}

inline void set_item(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

// obj[key]
inline nb::object item(nb::handle obj, nb::handle key) { return check(PyObject_GetItem(obj.ptr(), key.ptr())); }

// key in obj
inline bool contains(nb::handle obj, nb::handle key) {
  int r = PySequence_Contains(obj.ptr(), key.ptr());
  if (r < 0) fail();
  return r == 1;
}

inline nb::object str(nb::handle value) { return check(PyObject_Str(value.ptr())); }

inline nb::object to_int(nb::handle value) { return check(PyNumber_Long(value.ptr())); }
inline nb::object to_float(nb::handle value) { return check(PyNumber_Float(value.ptr())); }

inline nb::object add(nb::handle a, nb::handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return check(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return check(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object neg(nb::handle a) { return check(PyNumber_Negative(a.ptr())); }

inline nb::object len(nb::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) fail();
  return check(PyLong_FromSsize_t(n));
}

// sep.join(item for item in items if item)
inline nb::object join_truthy(const char *sep, nb::handle items) {
  nb::list parts;
  nb::object it = check(PyObject_GetIter(items.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) {
    nb::object value = nb::steal(next);
    if (truthy(value)) parts.append(value);
  }
  if (PyErr_Occurred()) fail();
  nb::object separator = check(PyUnicode_FromString(sep));
  return check(PyUnicode_Join(separator.ptr(), parts.ptr()));
}

inline nb::object join_truthy(const char *sep, std::initializer_list<nb::handle> items) {
  nb::list list;
  for (nb::handle h : items) list.append(h);
  return join_truthy(sep, list);
}

// Holds the cyclic garbage collector off while a reader builds its many small
// objects in one stretch (none of them garbage), and turns it back on after,
// if it was on. Generation sweeps over a heap that only grows cost more than
// the build itself.
class GcPause {
public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause &) = delete;
  GcPause &operator=(const GcPause &) = delete;

private:
  bool was_enabled_;
};

}  // namespace vyrex::xml::py
