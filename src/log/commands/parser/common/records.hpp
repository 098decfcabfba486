// Pieces that every results reader builds the same way: section numbering
// from the reader's one counter and the empty summary record.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

#include <climits>
#include <initializer_list>

namespace vyrex::reader {

using core::py::check;

// Names of the reader object that every reader's records use. Each reader
// module has its own copy of this table; it is made on its first use, which
// is a reader's build, with the GIL held.
struct Names {
    nb::handle _sequence_number = core::py::intern("_sequence_number");
};
inline core::NameTable<Names> names;

// Adds 1 to the reader's `_sequence_number` and returns the new value.
inline nb::object next_number(nb::handle reader) {
    nb::handle name = names()._sequence_number;
    nb::object next = core::py::add(core::py::getattr(reader, name), nb::int_(1));
    core::py::setattr(reader, name, next);
    return next;
}

// The reader's section counter while a build numbers its records, with
// nothing reading `_sequence_number` in between: it is read at the first
// number, counted here, and handed back to the reader with hand_back() (when
// the build ends or stops half-way, or before code that may read it runs; the
// next number then reads it again). That holds for a plain attribute only:
// one that no class attribute or descriptor of the reader's type stands in
// for, reached by the generic attribute access, holding an exact int far from
// the ends of the range. Anything else, and any build that may read it in
// between (`batch` false), reads and writes it at each number.
class SequenceCounter {
public:
    SequenceCounter(nb::handle reader, bool batch) : reader_(reader), batch_(batch && plain_attribute(reader)) {}

    // Adds 1 to the counter and returns the new value.
    nb::object next() {
        if (batch_ && !loaded_) load();
        if (!batch_) return next_number(reader_);
        last_ = check(PyLong_FromLongLong(++value_));
        return last_;
    }
    // The value next() last gave, when it was counted here.
    bool counted(long long& value) const {
        value = value_;
        return batch_ && last_.is_valid();
    }
    // The reader gets the count so far.
    void hand_back() {
        if (!last_.is_valid()) return;
        nb::object number = std::move(last_);
        loaded_ = false;
        core::py::setattr(reader_, names()._sequence_number, number);
    }
    // Nothing counted so far reaches the reader.
    void forget() {
        last_ = nb::object();
        loaded_ = false;
    }
    nb::handle reader() const { return reader_; }

private:
    static bool plain_attribute(nb::handle reader) {
        PyTypeObject* type = Py_TYPE(reader.ptr());
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
        PyObject* on_type = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), names()._sequence_number.ptr());
        if (on_type) {
            Py_DECREF(on_type);
            return false;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::py::raise_current();
        PyErr_Clear();
        return true;
    }

    void load() {
        nb::object current = core::py::getattr(reader_, names()._sequence_number);
        int overflow = 0;
        long long value = PyLong_CheckExact(current.ptr()) ? PyLong_AsLongLongAndOverflow(current.ptr(), &overflow) : 0;
        if (value == -1 && PyErr_Occurred()) core::py::raise_current();
        if (!PyLong_CheckExact(current.ptr()) || overflow || value > LLONG_MAX / 2 || value < LLONG_MIN / 2) {
            batch_ = false;
            return;
        }
        value_ = value;
        loaded_ = true;
    }

    nb::handle reader_;
    bool batch_;
    bool loaded_ = false;
    long long value_ = 0;
    nb::object last_;  // the last number given and not yet handed back
};

// A summary record: every counter 0, in the given key order.
inline nb::dict zero_counters(std::initializer_list<const char*> keys) {
    nb::dict summary = core::py::new_dict();
    nb::int_ zero(0);
    for (const char* key : keys) summary[key] = zero;
    return summary;
}

inline nb::dict new_summary() {
    return zero_counters({"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx", "skip",
                          "total_tasks", "unknown"});
}

// A new list: `parents` followed by `sequence_number`.
inline nb::list parents_below(nb::handle parents, nb::handle sequence_number) {
    nb::list below = nb::borrow<nb::list>(check(PySequence_List(parents.ptr())));
    below.append(sequence_number);
    return below;
}

}  // namespace vyrex::reader
