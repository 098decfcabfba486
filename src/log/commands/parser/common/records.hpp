// Pieces that every results reader builds the same way: section numbering
// from the reader's one counter and the empty summary record.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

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
