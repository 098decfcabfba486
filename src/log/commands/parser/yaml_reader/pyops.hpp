// Python operations on loaded documents, with the interpreter's own semantics.
//
// The reader walks plain data (dicts, lists, texts, numbers) that json or PyYAML
// produced. Each helper here does what the matching Python expression does,
// including the exception it raises, and takes a direct C API path only for exact
// dicts and lists, where the result is identical. Every failure becomes a
// nb::python_error carrying the interpreter's exception.
#pragma once

#include <nanobind/nanobind.h>

namespace vyrex::yaml_reader::py {

namespace nb = nanobind;

[[noreturn]] inline void fail() { throw nb::python_error(); }

// Takes ownership of a new reference returned by the C API, or raises.
inline nb::object check(PyObject *result) {
  if (!result) fail();
  return nb::steal(result);
}

inline nb::object intern(const char *text) { return check(PyUnicode_InternFromString(text)); }

// bool(value)
inline bool truthy(nb::handle value) {
  if (value.is_none()) return false;
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) fail();
  return r == 1;
}

// a == b
inline bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) fail();
  return r == 1;
}

inline bool is_dict(nb::handle value) { return PyDict_Check(value.ptr()); }

// obj.name(*args)
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
  PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  return check(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr));
}

// Method names used by the helpers below.
struct MethodNames {
  nb::object get = intern("get");
  nb::object pop = intern("pop");
  nb::object lower = intern("lower");
};
inline const MethodNames &method_names() {
  static const MethodNames *names = new MethodNames();  // kept for the life of the process
  return *names;
}

// obj[key]
inline nb::object item(nb::handle obj, nb::handle key) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    fail();
  }
  return check(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// obj.get(key) / obj.get(key, fallback)
inline nb::object get(nb::handle obj, nb::handle key, nb::handle fallback = nb::handle()) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) fail();
    return fallback ? nb::borrow(fallback) : nb::none();
  }
  if (fallback) return call_method(obj, method_names().get, key, fallback);
  return call_method(obj, method_names().get, key);
}

// obj[key] = value
inline void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
  if (r < 0) fail();
}

// obj.pop(key, fallback)
inline nb::object pop(nb::handle obj, nb::handle key, nb::handle fallback) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (!value) {
      if (PyErr_Occurred()) fail();
      return nb::borrow(fallback);
    }
    nb::object kept = nb::borrow(value);
    if (PyDict_DelItem(obj.ptr(), key.ptr()) < 0) fail();
    return kept;
  }
  return call_method(obj, method_names().pop, key, fallback);
}

// key in obj
inline bool contains(nb::handle obj, nb::handle key) {
  int r = PySequence_Contains(obj.ptr(), key.ptr());
  if (r < 0) fail();
  return r == 1;
}

// str(value)
inline nb::object str(nb::handle value) { return check(PyObject_Str(value.ptr())); }

// value.lower()
inline nb::object lower(nb::handle value) { return call_method(value, method_names().lower); }

// a + b
inline nb::object add(nb::handle a, nb::handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }

// a - b
inline nb::object subtract(nb::handle a, nb::handle b) {
  return check(PyNumber_Subtract(a.ptr(), b.ptr()));
}

inline nb::object new_dict() { return check(PyDict_New()); }
inline nb::object new_list() { return check(PyList_New(0)); }
inline nb::object integer(long value) { return check(PyLong_FromLong(value)); }

inline void append(nb::handle list, nb::handle value) {
  if (PyList_Append(list.ptr(), value.ptr()) < 0) fail();
}

// Calls fn(item) for each item of an iterable, as a for loop over it would.
template <typename Fn>
void for_each(nb::handle iterable, Fn &&fn) {
  if (PyList_CheckExact(iterable.ptr())) {
    // Indexing keeps the loop correct even if fn grows the list, as Python's does.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i)
      fn(nb::borrow(PyList_GET_ITEM(iterable.ptr(), i)));
    return;
  }
  nb::object it = check(PyObject_GetIter(iterable.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) fn(nb::steal(next));
  if (PyErr_Occurred()) fail();
}

// list.extend(iterable)
inline void extend(nb::handle list, nb::handle iterable) {
  for_each(iterable, [&](nb::handle value) { append(list, value); });
}

// Guards one level of a recursive walk the way a Python call does (RecursionError).
class RecursionGuard {
 public:
  explicit RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where)) fail();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard &) = delete;
  RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace vyrex::yaml_reader::py
