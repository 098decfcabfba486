// The interpreter-level view of a parsed tree: `XmlDocument` (what a reader's
// `get_root()` returns) and `XmlElement`, with the read-only part of the
// element-tree interface: `getroot()`, `tag`, `text`, `attrib`, `get()`,
// `len()`, iteration, indexing, and `find`/`findall`/`findtext`/`iterfind`
// with ElementTree's path language (xml_path.hpp).
//
// Both are plain classes made by the core's class builder: weak references,
// `copy.copy` and `inspect.signature` work on them as on any Python class. An
// instance keeps its place in the tree (the shared tree and the element's
// index) in its dict; a document pickles as its tree, so that it can come
// back from a worker process.
//
// Each reader module binds its own pair of classes (the `Tag` parameter keeps
// them apart), and every reader method that takes an element also accepts an
// element or element tree of `xml.etree.ElementTree`: `resolve` copies such an
// element into a tree of its own.
#pragma once

#include "log/commands/parser/common/xml_path.hpp"
#include "log/commands/parser/common/xml_tree.hpp"

#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

#include <string>

namespace vyrex::xml {

// One element of a tree; a document is represented by its root element.
struct Ref {
    std::shared_ptr<const Document> doc;
    uint32_t node = 0;
};

// The classes one reader module binds.
template <class Tag>
struct TreeClasses {
    static inline core::Kept element, document, from_bytes;
};

namespace detail {

inline constexpr const char* ref_capsule = "vyrex.xml.Ref";

inline nb::handle ref_key() {
    return core::py::intern("_node");
}

// A new instance of `cls` (one of the two tree classes) standing for `ref`.
inline nb::object make_instance(nb::handle cls, Ref ref) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::object empty = nb::tuple();
    nb::object obj = core::py::check(type->tp_new(type, empty.ptr(), nullptr));
    auto* held = new Ref(std::move(ref));
    PyObject* capsule = PyCapsule_New(
        held, ref_capsule, [](PyObject* c) { delete static_cast<Ref*>(PyCapsule_GetPointer(c, ref_capsule)); });
    if (!capsule) {
        delete held;
        core::py::raise_current();
    }
    nb::object owned = nb::steal(capsule);
    core::py::setattr(obj, ref_key(), owned);
    return obj;
}

// The place in the tree `obj` stands for, when it is an instance of `cls`
// made by make_instance; nullptr otherwise.
inline const Ref* ref_in(nb::handle obj, nb::handle cls) {
    int is = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (is < 0) core::py::raise_current();
    if (!is) return nullptr;
    nb::object dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* capsule = PyDict_GetItemWithError(dict.ptr(), ref_key().ptr());
    if (!capsule) {
        if (PyErr_Occurred()) core::py::raise_current();
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule, ref_capsule)) return nullptr;
    return static_cast<const Ref*>(PyCapsule_GetPointer(capsule, ref_capsule));
}

// The Ref of a method's `self`, or the TypeError of a method given another object.
inline Ref self_ref(nb::handle self, nb::handle cls, const char* method) {
    if (const Ref* r = ref_in(self, cls)) return *r;
    core::py::raise(PyExc_TypeError, std::string("descriptor '") + method + "' for '" + nb::type_name(cls).c_str() +
                                         "' objects doesn't apply to a '" + Py_TYPE(self.ptr())->tp_name + "' object");
}

}  // namespace detail

template <class Tag>
nb::object wrap_element(Ref ref) {
    return detail::make_instance(TreeClasses<Tag>::element, std::move(ref));
}

template <class Tag>
nb::object wrap_document(std::shared_ptr<const Document> doc) {
    return detail::make_instance(TreeClasses<Tag>::document, Ref{std::move(doc), 0});
}

template <class Tag>
Ref resolve(nb::handle obj) {
    if (const Ref* r = detail::ref_in(obj, TreeClasses<Tag>::element)) return *r;
    if (const Ref* r = detail::ref_in(obj, TreeClasses<Tag>::document)) return {r->doc, 0};
    if (nb::hasattr(obj, "getroot")) return {from_element(obj.attr("getroot")()), 0};
    return {from_element(obj), 0};
}

inline nb::object optional_str(std::optional<std::string_view> text) {
    if (!text) return nb::none();
    return to_str(*text);
}

template <class Tag>
nb::list element_list(const Ref& ref, const std::vector<uint32_t>& nodes) {
    nb::list out = core::py::new_list();
    for (uint32_t node : nodes) out.append(wrap_element<Tag>({ref.doc, node}));
    return out;
}

// find, findall, findtext and iterfind of an element, as the accelerated
// element of xml.etree.ElementTree answers them.
template <class Tag>
nb::object find_all(const Ref& ref, nb::handle path, nb::handle namespaces) {
    if (plain_tag_path(path, namespaces)) return element_list<Tag>(ref, children_tagged(*ref.doc, ref.node, path));
    PathMatches m = iterfind(*ref.doc, ref.node, path, namespaces);
    if (m.no_iterator) core::py::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return element_list<Tag>(ref, m.nodes);
}

template <class Tag>
std::optional<uint32_t> first_match(const Ref& ref, nb::handle path, nb::handle namespaces) {
    std::vector<uint32_t> nodes;
    if (plain_tag_path(path, namespaces)) {
        nodes = children_tagged(*ref.doc, ref.node, path);
    } else {
        PathMatches m = iterfind(*ref.doc, ref.node, path, namespaces);
        if (m.no_iterator) core::py::raise(PyExc_TypeError, "'NoneType' object is not an iterator");
        nodes = std::move(m.nodes);
    }
    if (nodes.empty()) return std::nullopt;
    return nodes.front();
}

template <class Tag>
nb::object find_first(const Ref& ref, nb::handle path, nb::handle namespaces) {
    std::optional<uint32_t> found = first_match<Tag>(ref, path, namespaces);
    return found ? wrap_element<Tag>({ref.doc, *found}) : nb::none();
}

// The first match's text ("" when it has none), or `fallback` without a match.
template <class Tag>
nb::object find_text(const Ref& ref, nb::handle path, nb::object fallback, nb::handle namespaces) {
    std::optional<uint32_t> found = first_match<Tag>(ref, path, namespaces);
    if (!found) return fallback;
    auto text = ref.doc->text(*found);
    return to_str(text ? *text : std::string_view());
}

template <class Tag>
nb::object iter_find(const Ref& ref, nb::handle path, nb::handle namespaces) {
    PathMatches m = iterfind(*ref.doc, ref.node, path, namespaces);
    if (m.no_iterator) return nb::none();
    return core::py::check(PyObject_GetIter(element_list<Tag>(ref, m.nodes).ptr()));
}

// A document's path starting with "/" is taken from its root, with the
// FutureWarning that ElementTree gives for it.
inline nb::object document_path(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) || PyUnicode_GET_LENGTH(path.ptr()) == 0 ||
        PyUnicode_READ_CHAR(path.ptr(), 0) != '/') {
        if (!PyUnicode_Check(path.ptr())) {
            // path[:1] as ElementTree reads it: None or a number is refused there
            nb::object first = core::py::check(PySlice_New(Py_None, nb::int_(1).ptr(), Py_None));
            core::py::check(PyObject_GetItem(path.ptr(), first.ptr()));
        }
        return nb::borrow(path);
    }
    nb::object rooted = core::py::check(PyUnicode_Concat(core::py::text(".").ptr(), path.ptr()));
    nb::object message = core::py::check(PyUnicode_FromFormat(
        "This search is broken in 1.3 and earlier, and will be fixed in a future version.  If you rely on the "
        "current behaviour, change it to %R",
        rooted.ptr()));
    if (PyErr_WarnEx(PyExc_FutureWarning, nb::cast<std::string>(message).c_str(), 1) < 0) core::py::raise_current();
    return rooted;
}

// The tree as bytes, the form `document_from_bytes` reads: written straight
// into the bytes object, the tree's largest copy made once.
inline nb::object serialized_bytes(const Document& doc) {
    size_t size = doc.serialized_size();
    nb::object data = core::py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    doc.serialize_into(PyBytes_AS_STRING(data.ptr()));
    return data;
}

// The tree of a pickled document. The data is checked before anything is
// read through it.
template <class Tag>
nb::object document_from_bytes(nb::handle data) {
    char* bytes;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) core::py::raise_current();
    std::shared_ptr<const Document> doc;
    try {
        doc = Document::deserialize({bytes, static_cast<size_t>(size)});
    } catch (const std::invalid_argument& e) {
        core::py::raise(PyExc_ValueError, e.what());
    }
    return wrap_document<Tag>(std::move(doc));
}

template <class Tag>
void bind_tree_types(nb::module_& m) {
    using H = nb::handle;
    auto ref = [](const char* method) {
        return [method](H self) { return detail::self_ref(self, TreeClasses<Tag>::element, method); };
    };
    auto doc_root = [](const char* method) {
        return [method](H self) { return detail::self_ref(self, TreeClasses<Tag>::document, method); };
    };

    core::ClassBuilder e(m, "XmlElement", {}, "One element of a parsed results document.");
    e.property("tag", [ref](H self) -> nb::object {
        Ref r = ref("tag")(self);
        return to_str(r.doc->tag(r.node));
    });
    e.property("text", [ref](H self) -> nb::object {
        Ref r = ref("text")(self);
        return optional_str(r.doc->text(r.node));
    });
    e.property("attrib", [ref](H self) -> nb::object {
        Ref r = ref("attrib")(self);
        const Document& d = *r.doc;
        const Node& n = d.nodes[r.node];
        nb::dict out = core::py::new_dict();
        for (uint32_t i = n.attr_begin; i < n.attr_begin + n.attr_count; ++i)
            core::py::set_item(out, to_str(d.name(d.attrs[i].name)), to_str(d.view(d.attrs[i].value)));
        return out;
    });
    e.def("get", "self, key, default=None", [ref](H self, H key, nb::object fallback) -> nb::object {
        Ref r = ref("get")(self);
        // Attribute names are texts: any other key is simply not there.
        if (!PyUnicode_Check(key.ptr())) {
            if (PyObject_Hash(key.ptr()) == -1) core::py::raise_current();
            return fallback;
        }
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!name) core::py::raise_current();
        auto value = r.doc->attr(r.node, std::string_view(name, static_cast<size_t>(size)));
        return value ? nb::object(to_str(*value)) : fallback;
    });
    e.def("__len__", "self", [ref](H self) -> nb::object {
        Ref r = ref("__len__")(self);
        size_t n = 0;
        for (uint32_t c : children(*r.doc, r.node)) (void)c, ++n;
        return core::py::check(PyLong_FromSize_t(n));
    });
    e.def("__iter__", "self", [ref](H self) -> nb::object {
        Ref r = ref("__iter__")(self);
        std::vector<uint32_t> all;
        for (uint32_t c : children(*r.doc, r.node)) all.push_back(c);
        return core::py::check(PyObject_GetIter(element_list<Tag>(r, all).ptr()));
    });
    e.def("__getitem__", "self, index", [ref](H self, H index) -> nb::object {
        Ref r = ref("__getitem__")(self);
        std::vector<uint32_t> all;
        for (uint32_t c : children(*r.doc, r.node)) all.push_back(c);
        // Negative indices, slices, IndexError and TypeError as a list's.
        return core::py::check(PyObject_GetItem(element_list<Tag>(r, all).ptr(), index.ptr()));
    });
    e.def("__repr__", "self", [ref](H self) -> nb::object {
        Ref r = ref("__repr__")(self);
        return core::py::text("<XmlElement {!r}>").format(to_str(r.doc->tag(r.node)));
    });
    e.def("find", "self, path, namespaces=None",
          [ref](H self, H path, H namespaces) { return find_first<Tag>(ref("find")(self), path, namespaces); });
    e.def("findall", "self, path, namespaces=None",
          [ref](H self, H path, H namespaces) { return find_all<Tag>(ref("findall")(self), path, namespaces); });
    e.def("findtext", "self, path, default=None, namespaces=None",
          [ref](H self, H path, nb::object fallback, H namespaces) {
              return find_text<Tag>(ref("findtext")(self), path, fallback, namespaces);
          });
    e.def("iterfind", "self, path, namespaces=None",
          [ref](H self, H path, H namespaces) { return iter_find<Tag>(ref("iterfind")(self), path, namespaces); });
    TreeClasses<Tag>::element = e.finish();

    // Paths on the document start at its root element, as in ElementTree.
    core::ClassBuilder d(m, "XmlDocument", {}, "A parsed results document.");
    d.def("getroot", "self", [doc_root](H self) { return wrap_element<Tag>(doc_root("getroot")(self)); });
    d.def("find", "self, path, namespaces=None", [doc_root](H self, H path, H namespaces) {
        Ref r = doc_root("find")(self);
        return find_first<Tag>(r, document_path(path), namespaces);
    });
    d.def("findall", "self, path, namespaces=None", [doc_root](H self, H path, H namespaces) {
        Ref r = doc_root("findall")(self);
        return find_all<Tag>(r, document_path(path), namespaces);
    });
    d.def("findtext", "self, path, default=None, namespaces=None",
          [doc_root](H self, H path, nb::object fallback, H namespaces) {
              Ref r = doc_root("findtext")(self);
              return find_text<Tag>(r, document_path(path), fallback, namespaces);
          });
    d.def("iterfind", "self, path, namespaces=None", [doc_root](H self, H path, H namespaces) {
        Ref r = doc_root("iterfind")(self);
        return iter_find<Tag>(r, document_path(path), namespaces);
    });
    d.def("__reduce__", "self", [doc_root](H self) -> nb::object {
        Ref r = doc_root("__reduce__")(self);
        return nb::make_tuple(TreeClasses<Tag>::from_bytes.get(), nb::make_tuple(serialized_bytes(*r.doc)));
    });
    TreeClasses<Tag>::document = d.finish();
    TreeClasses<Tag>::from_bytes = core::def(
        m, "_xml_document", "data", [](H data) { return document_from_bytes<Tag>(data); },
        "The XmlDocument of a pickled tree.");
}

}  // namespace vyrex::xml
