#include "log/commands/parser/yaml_reader/fields.hpp"

namespace vyrex::yaml_reader {

namespace {

constexpr size_t field_count = static_cast<size_t>(Field::count);
constexpr const char* field_texts[field_count] = {
    "type", "name",        "id",      "fullid", "starttime",     "stoptime",    "runtime",    "result", "logs",
    "xref", "description", "details", "extra",  "testcase_type", "sections",    "processors", "value",  "reason",
    "data", "file",        "begin",   "size",   "line",          "source_hash", "git",        "pre",    "post"};

struct FieldKeys {
    std::array<nb::object, field_count> keys;
    nb::object by_text = py::new_dict();  // key text -> field number
    FieldKeys() {
        for (size_t i = 0; i < field_count; ++i) {
            keys[i] = nb::borrow(py::intern(field_texts[i]));
            py::set_item(by_text, keys[i], py::integer(static_cast<long>(i)));
        }
    }
};

const FieldKeys& field_keys() {
    static const FieldKeys* keys = new FieldKeys();  // kept for the life of the process
    return *keys;
}

constexpr int not_a_field = -1;

// Which field a document key is. A JSON document shares one key object among
// all its elements, so the answer is remembered by object; each entry holds a
// reference, so an address in the table always belongs to the object it names.
class KeyCache {
public:
    int field_of(PyObject* key) {
        Entry& entry = entries_[(reinterpret_cast<uintptr_t>(key) >> 4) % size];
        if (entry.key.ptr() == key) return entry.field;
        int field = lookup(key);
        entry.key = nb::borrow(key);
        entry.field = field;
        return field;
    }

private:
    static int lookup(PyObject* key) {
        PyObject* number = PyDict_GetItemWithError(field_keys().by_text.ptr(), key);
        if (!number) {
            if (PyErr_Occurred()) py::raise_current();
            return not_a_field;
        }
        return static_cast<int>(PyLong_AsLong(number));
    }

    struct Entry {
        nb::object key;
        int field = not_a_field;
    };
    static constexpr size_t size = 1024;
    std::array<Entry, size> entries_{};
};

KeyCache& key_cache() {
    static KeyCache* cache = new KeyCache();  // kept for the life of the process
    return *cache;
}

}  // namespace

nb::handle field_key(Field field) {
    return field_keys().keys[static_cast<size_t>(field)];
}

Fields::Fields(nb::handle element) : element_(element) {
    if (!PyDict_CheckExact(element.ptr())) return;
    KeyCache& cache = key_cache();
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(element.ptr(), &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            slots_.fill(nb::object());
            return;
        }
        int field = cache.field_of(key);
        if (field != not_a_field) slots_[static_cast<size_t>(field)] = nb::borrow(value);
    }
    read_ = true;
}

}  // namespace vyrex::yaml_reader
