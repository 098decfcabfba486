// The keys the reader looks up in document elements, read in one pass.
//
// A section element is asked for some twenty keys, most of them present. For an
// exact dict whose keys are all exact texts, one pass over its entries finds
// them all: the answers are those of looking each key up, since such keys
// equal one of ours exactly when their text does. Anything else (another
// mapping type, a key of another type) is asked key by key, as Python would.
// The values found are held, so later changes to the element cannot free them.
#pragma once

#include <array>
#include <cstdint>

#include "core/py.hpp"

namespace vyrex::yaml_reader {

namespace py = core::py;

enum class Field : uint8_t {
    type,
    name,
    id,
    fullid,
    starttime,
    stoptime,
    runtime,
    result,
    logs,
    xref,
    description,
    details,
    extra,
    testcase_type,
    sections,
    processors,
    value,
    reason,
    data,
    file,
    begin,
    size,
    line,
    source_hash,
    git,
    pre,
    post,
    count
};

// The key text of each field, as an interned str.
nb::handle field_key(Field field);

class Fields {
public:
    explicit Fields(nb::handle element);

    // element.get(key) / element.get(key, fallback)
    nb::object get(Field field, nb::handle fallback = nb::handle()) const {
        if (!read_) return py::get(element_, field_key(field), fallback);
        const nb::object& value = slots_[index(field)];
        if (value.is_valid()) return value;
        return fallback ? nb::borrow(fallback) : nb::none();
    }

    // element[key]
    nb::object item(Field field) const {
        if (!read_) return py::item(element_, field_key(field));
        const nb::object& value = slots_[index(field)];
        if (value.is_valid()) return value;
        PyErr_SetObject(PyExc_KeyError, field_key(field).ptr());
        py::raise_current();
    }

    nb::handle element() const { return element_; }

private:
    static size_t index(Field field) { return static_cast<size_t>(field); }

    nb::handle element_;
    bool read_ = false;
    std::array<nb::object, static_cast<size_t>(Field::count)> slots_{};
};

}  // namespace vyrex::yaml_reader
