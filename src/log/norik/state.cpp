// The module's shared state: the objects of the module and of the logging
// package that the hot paths compare against or call, interned names, and the
// checks that decide whether a record's or formatter's attributes may be read
// straight from its dict. Every other file of the module uses these; none of
// them calls back into the files that use it.
#include "log/norik/norik.hpp"

namespace vyrex::norik {

State& state() {
    static State* s = new State();
    return *s;
}

PlainAttrs::PlainAttrs(nb::handle obj, bool plain) : obj_(obj) {
    if (!plain) return;
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) core::py::raise_current();
    dict_ = nb::steal(d);
}

nb::object PlainAttrs::operator[](nb::handle name) const {
    if (dict_.is_valid()) {
        PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) core::py::raise_current();
    }
    PyObject* v = PyObject_GetAttr(obj_.ptr(), name.ptr());
    if (!v) core::py::raise_current();
    return nb::steal(v);
}

void PlainAttrs::set(nb::handle name, nb::handle value) const {
    int r = dict_.is_valid() ? PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr())
                             : PyObject_SetAttr(obj_.ptr(), name.ptr(), value.ptr());
    if (r < 0) core::py::raise_current();
}

bool is_plain_record(nb::handle record) {
    PyTypeObject* t = Py_TYPE(record.ptr());
    return (t == (PyTypeObject*)state().NorikLogRecord.ptr() || t == (PyTypeObject*)state().NorikLogRecordPart.ptr()) &&
           core::as_built((PyObject*)t);
}

bool is_plain_formatter(nb::handle formatter) {
    for (PyTypeObject* t : state().plain_formatters)
        if (Py_TYPE(formatter.ptr()) == t) return core::as_built((PyObject*)t);
    return false;
}

nb::object type_attr(nb::handle obj, nb::handle name) {
    PyObject* r = PyObject_GetAttr((PyObject*)Py_TYPE(obj.ptr()), name.ptr());
    if (!r) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(r);
}

}  // namespace vyrex::norik
