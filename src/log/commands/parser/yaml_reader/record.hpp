// Building a record dict from its keys and values in insertion order.
//
// A results document yields records of a handful of shapes (the same keys in
// the same order), many thousands of times. Inserting key by key makes each
// dict grow and rehash three times on the way to 25 keys, and leaves every
// record with a key table of its own. Instead, the first record of a shape
// leaves behind an empty prototype of that shape, and later ones copy it and
// overwrite its values in place. The prototype is the attribute dict of an
// object of a class made for the shape: the interpreter lets such dicts, and
// the copies of one, share a single key table, so that a record holds only
// its values. Where it does not (another layout, too many keys), the copy is
// an ordinary dict; either way the result is a plain dict whose keys, values
// and order are exactly those of inserting the pairs one after another.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/py.hpp"

namespace vyrex::yaml_reader {

namespace py = core::py;

class Record {
public:
    static constexpr size_t capacity = 40;

    // record[key] = value, for a key not set before. Some twenty of these
    // make each record: inline, whatever the size of the builder around them.
    [[gnu::always_inline]] void add(nb::handle key, nb::object value) {
        if (size_ == capacity) throw std::length_error("record has too many keys");
        keys_[size_] = key.ptr();
        values_[size_] = std::move(value);
        ++size_;
    }

    // record[key] = value, for a key set before: it keeps its place.
    void replace(nb::handle key, nb::object value) {
        for (size_t i = 0; i < size_; ++i)
            if (keys_[i] == key.ptr()) {
                values_[i] = std::move(value);
                return;
            }
        add(key, std::move(value));
    }

    nb::object build() const {
        nb::object record = py::check(PyDict_Copy(prototype().ptr()));
        for (size_t i = 0; i < size_; ++i)
            if (PyDict_SetItem(record.ptr(), keys_[i], values_[i].ptr()) < 0) py::raise_current();
        return record;
    }

private:
    struct Shape {
        std::vector<PyObject*> keys;
        nb::object prototype;
    };
    using Shapes = std::unordered_map<uint64_t, std::vector<Shape>>;

    // The keys are interned and live for the whole process, so their addresses
    // identify a shape.
    uint64_t shape_hash() const {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < size_; ++i) h = (h ^ reinterpret_cast<uintptr_t>(keys_[i])) * 1099511628211ull;
        return h;
    }

    nb::handle prototype() const {
        static Shapes* shapes = new Shapes();  // kept for the life of the process
        std::vector<Shape>& candidates = (*shapes)[shape_hash()];
        for (const Shape& shape : candidates)
            if (shape.keys.size() == size_ && std::equal(keys_.begin(), keys_.begin() + size_, shape.keys.begin()))
                return shape.prototype;
        nb::object prototype = shared_prototype();
        candidates.push_back({std::vector<PyObject*>(keys_.begin(), keys_.begin() + size_), std::move(prototype)});
        return candidates.back().prototype;
    }

    // The keys set to None, in order, on an object of a class of its own: its
    // attribute dict shares the class's key table.
    nb::object shared_prototype() const {
        nb::object namespace_ = py::new_dict();
        if (PyDict_SetItemString(namespace_.ptr(), "__module__", module_name().ptr()) < 0) py::raise_current();
        nb::object shape = py::check(
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", "RecordShape", namespace_.ptr()));
        nb::object instance = py::check(PyObject_CallNoArgs(shape.ptr()));
        bool set = true;
        for (size_t i = 0; i < size_ && set; ++i) set = PyObject_GenericSetAttr(instance.ptr(), keys_[i], Py_None) == 0;
        if (!set) PyErr_Clear();  // a name the object itself owns: an ordinary prototype below
        // A copy of the table's dicts takes room for the keys the table may
        // still take in; each new object of the class narrows that room, down
        // to one key (the one a section view may add). Every record is a copy.
        for (int i = 0; set && i < 32; ++i) {
            PyObject* narrowing = PyObject_CallNoArgs(shape.ptr());
            if (!narrowing) py::raise_current();
            Py_DECREF(narrowing);
        }
        nb::object attributes = set ? py::check(PyObject_GenericGetDict(instance.ptr(), nullptr)) : nb::object();
        if (set && PyDict_CheckExact(attributes.ptr()) && PyDict_GET_SIZE(attributes.ptr()) == Py_ssize_t(size_))
            return py::check(PyDict_Copy(attributes.ptr()));  // the object goes, the table stays
        // Not a plain dict of exactly these keys: an ordinary prototype.
        nb::object prototype = py::new_dict();
        for (size_t i = 0; i < size_; ++i)
            if (PyDict_SetItem(prototype.ptr(), keys_[i], Py_None) < 0) py::raise_current();
        return prototype;
    }

    static nb::handle module_name() {
        static PyObject* name = nullptr;  // made again after a failed first try
        if (!name && !(name = PyUnicode_InternFromString("vyrex.log.commands.parser.yaml_reader"))) py::raise_current();
        return name;
    }

    std::array<PyObject*, capacity> keys_{};
    std::array<nb::object, capacity> values_{};
    size_t size_ = 0;
};

}  // namespace vyrex::yaml_reader
