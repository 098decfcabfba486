// The section index of a reader: each section id to the view of its record.
//
// A job has one section record per test, step or keyword, and most of them
// are never opened in the viewer, so the index keeps, per record, what its
// view is made of (the record, its log range as integers, the path of its
// task log and the host, all taken when the index is built, as the view
// would take them) and makes the view when it is first asked for; from then
// on that view is the one returned. Keys keep a dict's order: the order of
// first insertion, a later record with the same id taking the earlier one's
// place.
//
// The index holds its state in attributes, as a Python class would: the key
// of each entry to its position (a dict), and one list per field. While the
// index is built its keys are only listed: a key that is a str or an int
// hashes and compares without running any code and cannot fail, so the
// table of positions is made when the index is first used, with the result a
// dict would have had (any other key makes it at once).
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

#include <utility>

namespace vyrex::base_reader {
namespace {

core::Kept SectionIndex;

struct Fields {
    nb::handle positions = core::py::intern("_positions"), keys = core::py::intern("_keys"),
               records = core::py::intern("_records"), starts = core::py::intern("_starts"),
               sizes = core::py::intern("_sizes"), logfiles = core::py::intern("_logfiles"),
               hosts = core::py::intern("_hosts"), views = core::py::intern("_views"),
               archive = core::py::intern("_archive");
};
core::NameTable<Fields> fields;

nb::object attr(nb::handle self, nb::handle name) {
    return core::py::getattr(self, name);
}

void set_slot(nb::handle list, Py_ssize_t pos, nb::handle value) {
    // Steals a reference; the list keeps the value.
    if (PyList_SetItem(list.ptr(), pos, nb::borrow(value).release().ptr()) < 0) core::py::raise_current();
}

nb::object slot(nb::handle list, Py_ssize_t pos) {
    PyObject* value = PyList_GetItem(list.ptr(), pos);
    if (!value) core::py::raise_current();
    return nb::borrow(value);
}

Py_ssize_t as_position(nb::handle number) {
    Py_ssize_t pos = PyLong_AsSsize_t(number.ptr());
    if (pos == -1 && PyErr_Occurred()) core::py::raise_current();
    return pos;
}

// The entry at `pos`: its view, made now if it was not made yet. An entry
// stored by item assignment has no record and holds the value given.
nb::object view_at(nb::handle self, Py_ssize_t pos) {
    const Fields& f = fields();
    nb::object views = attr(self, f.views);
    nb::object view = slot(views, pos);
    nb::object record = slot(attr(self, f.records), pos);
    if (!view.is_none() || record.is_none()) return view;
    ViewFields made{slot(attr(self, f.starts), pos), slot(attr(self, f.sizes), pos), slot(attr(self, f.logfiles), pos)};
    view = made_log_section(attr(self, f.archive), record, made, slot(attr(self, f.hosts), pos));
    set_slot(views, pos, view);
    return view;
}

// The position of `key`, with one hash of the key, as a dict assignment
// makes; a new key gets the next position (the caller appends its fields).
std::pair<Py_ssize_t, bool> position_of(nb::handle positions, nb::handle records, nb::handle key) {
    Py_ssize_t next = PyList_Size(records.ptr());
    if (next < 0) core::py::raise_current();
    nb::object candidate = core::py::check(PyLong_FromSsize_t(next));
    PyObject* found = PyDict_SetDefault(positions.ptr(), key.ptr(), candidate.ptr());
    if (!found) core::py::raise_current();
    if (found != candidate.ptr()) return {as_position(found), false};
    return {next, true};
}

// Stores one entry's fields at `pos`, or appends them for a new entry.
void store(nb::handle lists[6], std::pair<Py_ssize_t, bool> at, nb::handle values[6]) {
    for (int i = 0; i < 6; ++i) {
        if (at.second)
            core::py::append(lists[i], values[i]);
        else
            set_slot(lists[i], at.first, values[i]);
    }
}

// Enters the listed keys (each in its own entry, in order) into `positions`:
// a later entry with the same key takes the earlier one's place, whose
// fields are let go.
void enter_listed(nb::handle positions, nb::handle keys, nb::handle records, nb::handle views) {
    Py_ssize_t count = PyList_Size(keys.ptr());
    if (count < 0) core::py::raise_current();
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object key = slot(keys, i);
        nb::object pos = core::py::check(PyLong_FromSsize_t(i));
        PyObject* found = PyDict_SetDefault(positions.ptr(), key.ptr(), pos.ptr());
        if (!found) core::py::raise_current();
        if (found == pos.ptr()) continue;
        Py_ssize_t earlier = as_position(found);
        if (PyDict_SetItem(positions.ptr(), key.ptr(), pos.ptr()) < 0) core::py::raise_current();
        set_slot(records, earlier, Py_None);
        set_slot(views, earlier, Py_None);
    }
}

// The table of positions, made now from the listed keys if it was not made yet.
nb::object positions_of(nb::handle self) {
    const Fields& f = fields();
    nb::object positions = attr(self, f.positions);
    if (!positions.is_none()) return positions;
    positions = core::py::new_dict();
    enter_listed(positions, attr(self, f.keys), attr(self, f.records), attr(self, f.views));
    core::py::setattr(self, f.positions, positions);
    core::py::setattr(self, f.keys, nb::none());
    return positions;
}

bool listed_key(nb::handle key) {
    return PyUnicode_CheckExact(key.ptr()) || PyLong_CheckExact(key.ptr());
}

void init(nb::handle self) {
    const Fields& f = fields();
    core::py::setattr(self, f.positions, nb::none());
    core::py::setattr(self, f.keys, core::py::new_list());
    for (nb::handle name : {f.records, f.starts, f.sizes, f.logfiles, f.hosts, f.views})
        core::py::setattr(self, name, core::py::new_list());
    core::py::setattr(self, f.archive, nb::none());
}

nb::object getitem(nb::handle self, nb::handle key) {
    nb::object pos = core::py::item(positions_of(self), key);  // KeyError(key), as a dict raises
    return view_at(self, as_position(pos));
}

nb::object get(nb::handle self, nb::handle key, nb::handle fallback) {
    nb::object positions = positions_of(self);
    PyObject* pos = PyDict_GetItemWithError(positions.ptr(), key.ptr());
    if (!pos) {
        if (PyErr_Occurred()) core::py::raise_current();
        return nb::borrow(fallback);
    }
    return view_at(self, as_position(nb::borrow(pos)));
}

void setitem(nb::handle self, nb::handle key, nb::handle value) {
    const Fields& f = fields();
    nb::object lists[] = {attr(self, f.records),  attr(self, f.starts), attr(self, f.sizes),
                          attr(self, f.logfiles), attr(self, f.hosts),  attr(self, f.views)};
    nb::handle handles[] = {lists[0], lists[1], lists[2], lists[3], lists[4], lists[5]};
    nb::handle values[] = {Py_None, Py_None, Py_None, Py_None, Py_None, value};
    store(handles, position_of(positions_of(self), lists[0], key), values);
}

void delitem(nb::handle self, nb::handle key) {
    const Fields& f = fields();
    nb::object positions = positions_of(self);
    Py_ssize_t pos = as_position(core::py::item(positions, key));
    if (PyObject_DelItem(positions.ptr(), key.ptr()) < 0) core::py::raise_current();
    // The slot stays, unused: positions of later entries do not move.
    set_slot(attr(self, f.records), pos, Py_None);
    set_slot(attr(self, f.views), pos, Py_None);
}

nb::object iter(nb::handle self) {
    return core::py::check(PyObject_GetIter(positions_of(self).ptr()));
}

nb::object len(nb::handle self) {
    return core::py::len(positions_of(self));
}

nb::object contains(nb::handle self, nb::handle key) {
    int found = PyDict_Contains(positions_of(self).ptr(), key.ptr());
    if (found < 0) core::py::raise_current();
    return nb::bool_(found);
}

nb::object repr(nb::handle self) {
    nb::dict shown = core::py::new_dict();
    core::py::for_each(positions_of(self), [&](nb::handle key) { shown[key] = getitem(self, key); });
    return core::py::check(PyObject_Repr(shown.ptr()));
}

// A shallow copy, as a dict's: its own entries, the same views (all made
// now, so that both hold the same ones).
nb::object copy(nb::handle self) {
    const Fields& f = fields();
    core::py::for_each(positions_of(self).attr("values")(), [&](nb::handle pos) { view_at(self, as_position(pos)); });
    nb::object twin = core::py::call(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    core::py::setattr(twin, f.positions, core::py::check(PyDict_Copy(positions_of(self).ptr())));
    for (nb::handle name : {f.records, f.starts, f.sizes, f.logfiles, f.hosts, f.views})
        core::py::setattr(twin, name, core::py::check(PySequence_List(attr(self, name).ptr())));
    core::py::setattr(twin, f.archive, attr(self, f.archive));
    return twin;
}

}  // namespace

SectionIndexWriter::SectionIndexWriter() : index_(core::py::call(SectionIndex)) {
    const Fields& f = fields();
    keys_ = attr(index_, f.keys);
    records_ = attr(index_, f.records);
    starts_ = attr(index_, f.starts);
    sizes_ = attr(index_, f.sizes);
    logfiles_ = attr(index_, f.logfiles);
    hosts_ = attr(index_, f.hosts);
    views_ = attr(index_, f.views);
    for (nb::handle list : {keys_, records_, starts_, sizes_, logfiles_, hosts_, views_})
        if (!PyList_CheckExact(list.ptr())) core::py::raise(PyExc_TypeError, "the section index was not set up");
}

void SectionIndexWriter::set_archive(nb::handle archive) {
    core::py::setattr(index_, fields().archive, archive);
}

void SectionIndexWriter::add(nb::handle key, nb::handle section, const ViewFields& f, nb::handle host) {
    nb::handle lists[] = {records_, starts_, sizes_, logfiles_, hosts_, views_};
    nb::handle values[] = {section, f.log_start, f.log_size, f.logfile, host, Py_None};
    if (!positions_.is_valid() && listed_key(key)) {
        core::py::append(keys_, key);
        store(lists, {PyList_GET_SIZE(records_.ptr()), true}, values);
        return;
    }
    // A key that may run code as it hashes or compares, or fail: entered now,
    // as a dict assignment enters it, after the keys listed before it.
    if (!positions_.is_valid()) positions_ = positions_of(index_);
    store(lists, position_of(positions_, records_, key), values);
}

void define_section_index() {
    fields.make();
    nb::object mutable_mapping = core::py::import_attr("collections.abc", "MutableMapping");
    core::ClassBuilder b(module, "_SectionIndex", {mutable_mapping},
                         "The section index of a reader: section id to the view of its record, each view made when "
                         "first asked for.");
    b.def("__init__", "self", init);
    b.def("__getitem__", "self, key", getitem);
    b.def("get", "self, key, default=None", get);
    b.def("__setitem__", "self, key, value", setitem);
    b.def("__delitem__", "self, key", delitem);
    b.def("__iter__", "self", iter);
    b.def("__len__", "self", len);
    b.def("__contains__", "self, key", contains);
    b.def("__repr__", "self", repr);
    b.def("copy", "self", copy);
    b.def("__copy__", "self", copy);
    SectionIndex = b.finish();
}

}  // namespace vyrex::base_reader
