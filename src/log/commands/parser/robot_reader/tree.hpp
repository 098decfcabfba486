// Reading lxml's parsed tree for the Robot reader, two ways with the same
// results.
//
// `PyTree` goes through lxml's element API and works on any element.
// `NodeTree` reads the libxml2 nodes behind lxml's elements directly (lxml
// publishes the node of each element in its C API), which spares a Python
// object per node visited on the hot path. It gives the same values as the
// element API: element children only, attribute values, and text collected as
// lxml collects it. An attribute whose value holds an entity reference is
// left to the element API (NodeTree throws NeedsPython).
#pragma once

#include "core/py.hpp"
#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/robot_reader/names.hpp"

// lxml's public C declarations: its element record, over libxml2's node
// records (both from the headers lxml installs).
#include <etree_defs.h>
#include <lxml.etree.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyrex::robot_reader {

using reader::check;

// Small wrappers over the element API

inline void set(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) core::py::raise_current();
}

inline bool is_text(nb::handle o, nb::handle text) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_Compare(o.ptr(), text.ptr()) == 0;
}

// element.get(name): the attribute's value, or None.
inline nb::object get_attr(nb::handle element, nb::handle name) {
    PyObject* args[2] = {element.ptr(), name.ptr()};
    return check(PyObject_VectorcallMethod(names().get.ptr(), args, 2, nullptr));
}

// An attribute the format requires: a missing one is a KeyError naming it.
inline nb::object required_attr(nb::handle element, nb::handle name) {
    nb::object value = get_attr(element, name);
    if (value.is_none()) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        core::py::raise_current();
    }
    return value;
}

// The attribute when it is there and not empty, else `fallback`.
inline nb::object attr_or(nb::handle element, nb::handle name, nb::handle fallback) {
    if (!element.is_valid()) return nb::borrow(fallback);
    nb::object value = get_attr(element, name);
    if (value.is_none() || !core::py::truthy(value)) return nb::borrow(fallback);
    return value;
}

inline bool has_tag(nb::handle element, const char* tag) {
    nb::object t = check(PyObject_GetAttr(element.ptr(), names().tag.ptr()));
    // Comments, processing instructions and entities have no text tag.
    return PyUnicode_Check(t.ptr()) && PyUnicode_CompareWithASCIIString(t.ptr(), tag) == 0;
}

// Calls `visit(child)` for each child node in document order until it returns false.
template <class F>
void for_each_child(nb::handle element, F&& visit) {
    nb::object it = check(PyObject_GetIter(element.ptr()));
    while (PyObject* c = PyIter_Next(it.ptr())) {
        nb::object child = nb::steal(c);
        if (!visit(child)) return;
    }
    if (PyErr_Occurred()) core::py::raise_current();
}

// First child named `tag` (the first match of that path), or an invalid object.
inline nb::object first_child(nb::handle element, const char* tag) {
    nb::object found;
    for_each_child(element, [&](nb::handle child) {
        if (!has_tag(child, tag)) return true;
        found = nb::borrow(child);
        return false;
    });
    return found;
}

inline std::vector<nb::object> children_named(nb::handle element, const char* tag) {
    std::vector<nb::object> found;
    for_each_child(element, [&](nb::handle child) {
        if (has_tag(child, tag)) found.push_back(nb::borrow(child));
        return true;
    });
    return found;
}

// The first child named `tag`, which the document must have.
inline nb::object required_child(nb::handle element, const char* tag) {
    nb::object child = first_child(element, tag);
    if (!child.is_valid()) core::py::raise(PyExc_IndexError, "list index out of range");
    return child;
}

// The root element of a parsed document (or the element itself).
inline nb::object root_of(nb::handle element) {
    if (PyObject_HasAttr(element.ptr(), names().getroot.ptr()))
        return check(PyObject_CallMethodNoArgs(element.ptr(), names().getroot.ptr()));
    return nb::borrow(element);
}

struct PyTree {
    using Node = nb::object;
    static bool valid(const Node& n) { return n.is_valid(); }

    template <class F>
    static void each_child(const Node& element, F&& visit) {
        for_each_child(element, [&](nb::handle child) {
            visit(nb::borrow(child));
            return true;
        });
    }
    static bool is(const Node& n, const char* tag) { return has_tag(n, tag); }
    static nb::object attr(const Node& n, nb::handle name, const char*) { return get_attr(n, name); }
    static nb::object text(const Node& n) { return check(PyObject_GetAttr(n.ptr(), names().text.ptr())); }
};

// libxml2 node and attribute records (as lxml ships them), and the name of a
// node or attribute as text.
using XmlNode = xmlNode;
using XmlAttr = xmlAttr;
inline const char* name_of(const XmlNode* n) {
    return reinterpret_cast<const char*>(n->name);
}
inline const char* name_of(const XmlAttr* a) {
    return reinterpret_cast<const char*>(a->name);
}
inline const char* content_of(const XmlNode* n) {
    return reinterpret_cast<const char*>(n->content);
}

struct NeedsPython {};

// Texts recur throughout a job (keyword names and documentation, boundary
// time stamps, short durations): while one job is read, equal texts share
// one string object instead of each record making its own.
class TextCache {
public:
    ~TextCache() {
        for (Slot& slot : slots_) Py_XDECREF(slot.text);
        for (auto& kind : by_value_)
            for (ValueSlot& slot : kind) Py_XDECREF(slot.text);
    }
    // Date-time and duration texts, by the time or span they stand for in
    // microseconds: one step ends when the next begins, and most steps take
    // about as long as others. `make()` gives the text on a miss.
    enum Kind { date_time, duration };
    template <class F>
    nb::object by_value(Kind kind, int64_t micros, F&& make) {
        uint64_t mixed = static_cast<uint64_t>(micros) * 0x9E3779B97F4A7C15ull;
        ValueSlot& slot = by_value_[kind][mixed >> (64 - VALUE_BITS)];
        if (slot.text && slot.micros == micros) return nb::borrow(slot.text);
        nb::object text = make();
        Py_XSETREF(slot.text, nb::object(text).release().ptr());
        slot.micros = micros;
        return text;
    }
    nb::object get(std::string_view bytes) {
        size_t hash = std::hash<std::string_view>{}(bytes);
        Slot& slot = slots_[hash % slots_.size()];
        // The hash is compared first: most texts that miss (time stamps) then
        // never read the kept string, which is rarely still in the cache.
        if (slot.text && slot.hash == hash && same_text(slot.text, bytes)) return nb::borrow(slot.text);
        nb::object text = make(bytes);
        Py_XSETREF(slot.text, nb::object(text).release().ptr());
        slot.hash = hash;
        return text;
    }
    // Whether `text` (a str made by `make`) holds `bytes`.
    static bool same_text(PyObject* text, std::string_view bytes) {
        if (PyUnicode_IS_COMPACT_ASCII(text))
            return static_cast<size_t>(PyUnicode_GET_LENGTH(text)) == bytes.size() &&
                   std::memcmp(PyUnicode_DATA(text), bytes.data(), bytes.size()) == 0;
        Py_ssize_t n = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &n);
        if (!data) core::py::raise_current();
        return std::string_view(data, static_cast<size_t>(n)) == bytes;
    }
    static nb::object make(std::string_view bytes) {
        return check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    }

private:
    struct Slot {
        PyObject* text = nullptr;
        size_t hash = 0;
    };
    std::array<Slot, 4096> slots_{};
    static constexpr int VALUE_BITS = 10;
    struct ValueSlot {
        PyObject* text = nullptr;
        int64_t micros = 0;
    };
    std::array<std::array<ValueSlot, size_t{1} << VALUE_BITS>, 2> by_value_{};
};

inline thread_local TextCache* text_cache = nullptr;  // set while a whole job is read on this thread

inline nb::object decode(const char* s, size_t n) {
    std::string_view bytes(s, n);
    return text_cache ? text_cache->get(bytes) : TextCache::make(bytes);
}

struct NodeTree {
    using Node = const XmlNode*;
    static bool valid(Node n) { return n != nullptr; }

    template <class F>
    static void each_child(Node element, F&& visit) {
        for (Node c = element->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) visit(c);
    }
    static bool is(Node n, const char* tag) {
        return n->type == XML_ELEMENT_NODE && n->ns == nullptr && std::strcmp(name_of(n), tag) == 0;
    }
    static const XmlAttr* find(Node n, const char* name) {
        for (const XmlAttr* a = n->properties; a; a = a->next)
            if (a->ns == nullptr && std::strcmp(name_of(a), name) == 0) return a;
        return nullptr;
    }
    // The value of a plain attribute: its text nodes joined.
    static std::string_view value(const XmlAttr* a, std::string& joined) {
        const XmlNode* c = a->children;
        if (!c) return {};
        if (!c->next && c->type == XML_TEXT_NODE)
            return c->content ? std::string_view(content_of(c)) : std::string_view();
        joined.clear();
        for (; c; c = c->next) {
            if (c->type != XML_TEXT_NODE) throw NeedsPython{};
            if (c->content) joined += content_of(c);
        }
        return joined;
    }
    static nb::object attr(Node n, nb::handle, const char* name) {
        const XmlAttr* a = find(n, name);
        if (!a) return nb::none();
        std::string joined;
        std::string_view v = value(a, joined);
        return decode(v.data(), v.size());
    }
    static Node text_node(Node c) {
        for (; c; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) return c;
            if (c->type != XML_XINCLUDE_START && c->type != XML_XINCLUDE_END) return nullptr;
        }
        return nullptr;
    }
    // lxml's `.text`: the run of text and CDATA nodes before the first other child.
    static nb::object text(Node n) {
        Node c = text_node(n->children);
        if (!c) return nb::none();
        if (!text_node(c->next)) {
            const char* content = c->content ? content_of(c) : "";
            return decode(content, std::strlen(content));
        }
        std::string joined;
        for (; c; c = text_node(c->next))
            if (c->content) joined += content_of(c);
        return decode(joined.data(), joined.size());
    }
    // Hot-path shortcuts over `attr`.
    static bool value_is(Node n, const char* name, std::string_view& out, std::string& joined) {
        const XmlAttr* a = n ? find(n, name) : nullptr;
        if (!a) return false;
        out = value(a, joined);
        return true;
    }
};

}  // namespace vyrex::robot_reader
