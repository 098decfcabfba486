// The interpreter-level view of a parsed tree: `XmlDocument` (what a reader's
// `get_root()` returns) and `XmlElement`, with the read-only part of the
// element-tree interface (`getroot()`, `tag`, `text`, `attrib`, `get()`,
// `len()`, iteration, indexing, and `find`/`findall`/`findtext` for paths of
// child steps).
//
// Each reader module binds its own pair of classes (the `Tag` parameter keeps
// their C++ types apart), and every reader method that takes an element also
// accepts an element or element tree of `xml.etree.ElementTree`: `resolve`
// copies such an element into a tree of its own.
#pragma once

#include "log/commands/parser/common/xml_tree.hpp"

#include "core/py.hpp"
#include "core/pyclass.hpp"

namespace vyrex::xml {

// One element of a tree; a document is represented by its root element.
struct Ref {
    std::shared_ptr<const Document> doc;
    uint32_t node = 0;
};

template <class Tag>
struct ElementHandle {
    Ref ref;
};

template <class Tag>
struct DocumentHandle {
    std::shared_ptr<const Document> doc;
};

template <class Tag>
nb::object wrap_element(Ref ref) {
    return nb::cast(ElementHandle<Tag>{std::move(ref)}, nb::rv_policy::move);
}

template <class Tag>
nb::object wrap_document(std::shared_ptr<const Document> doc) {
    return nb::cast(DocumentHandle<Tag>{std::move(doc)}, nb::rv_policy::move);
}

template <class Tag>
Ref resolve(nb::handle obj) {
    if (nb::isinstance<ElementHandle<Tag>>(obj)) return nb::cast<ElementHandle<Tag>&>(obj).ref;
    if (nb::isinstance<DocumentHandle<Tag>>(obj)) return {nb::cast<DocumentHandle<Tag>&>(obj).doc, 0};
    if (nb::hasattr(obj, "getroot")) return {from_element(obj.attr("getroot")()), 0};
    return {from_element(obj), 0};
}

inline nb::object optional_str(std::optional<std::string_view> text) {
    if (!text) return nb::none();
    return to_str(*text);
}

// A path argument as text. Any object is taken, as by the element tree, and
// refused the way its path lookup refuses it: None or a number is not a path.
inline std::string path_text(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()))
        core::py::raise(PyExc_TypeError,
                        std::string("'") + Py_TYPE(path.ptr())->tp_name + "' object is not subscriptable");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    if (!text) core::py::raise_current();
    return std::string(text, static_cast<size_t>(size));
}

// The matches of a path below an element, as elements.
template <class Tag>
nb::list find_all(const Ref& ref, const std::string& path, nb::handle namespaces) {
    std::vector<uint32_t> steps = compile_path(*ref.doc, path, namespaces);
    std::vector<uint32_t> found;
    ref.doc->find_all(ref.node, steps.data(), steps.size(), found);
    nb::list out = core::py::new_list();
    for (uint32_t node : found) out.append(wrap_element<Tag>({ref.doc, node}));
    return out;
}

template <class Tag>
nb::object find_first(const Ref& ref, const std::string& path, nb::handle namespaces) {
    std::vector<uint32_t> steps = compile_path(*ref.doc, path, namespaces);
    uint32_t found = ref.doc->find_first(ref.node, steps.data(), steps.size());
    return found == npos ? nb::none() : wrap_element<Tag>({ref.doc, found});
}

// The first match's text ("" when it has none), or `fallback` without a match.
template <class Tag>
nb::object find_text(const Ref& ref, const std::string& path, nb::object fallback, nb::handle namespaces) {
    std::vector<uint32_t> steps = compile_path(*ref.doc, path, namespaces);
    uint32_t found = ref.doc->find_first(ref.node, steps.data(), steps.size());
    if (found == npos) return fallback;
    auto text = ref.doc->text(found);
    return to_str(text ? *text : std::string_view());
}

template <class Tag>
void bind_tree_types(nb::module_& m) {
    using Element = ElementHandle<Tag>;
    using Doc = DocumentHandle<Tag>;

    auto child_list = [](const Element& e) {
        nb::list out = core::py::new_list();
        for (uint32_t c : children(*e.ref.doc, e.ref.node)) out.append(wrap_element<Tag>({e.ref.doc, c}));
        return out;
    };

    // Both are nb::class_ (see core/pyclass.hpp): no Python base, each is a
    // handle on the C++ tree, and the readers walk the tree in C++. The
    // members that may run the caller's Python code (a key's hash, an index,
    // a namespace mapping) are the core's functions.
    nb::object element =
        nb::class_<Element>(m, "XmlElement", "One element of a parsed results document.")
            .def_prop_ro("tag", [](const Element& e) { return to_str(e.ref.doc->tag(e.ref.node)); })
            .def_prop_ro("text", [](const Element& e) { return optional_str(e.ref.doc->text(e.ref.node)); })
            .def_prop_ro("attrib",
                         [](const Element& e) {
                             const Document& d = *e.ref.doc;
                             const Node& n = d.nodes[e.ref.node];
                             nb::dict out = core::py::new_dict();
                             for (uint32_t i = n.attr_begin; i < n.attr_begin + n.attr_count; ++i)
                                 out[to_str(d.name(d.attrs[i].name))] = to_str(d.view(d.attrs[i].value));
                             return out;
                         })
            .def("__len__",
                 [](const Element& e) {
                     size_t n = 0;
                     for (uint32_t c : children(*e.ref.doc, e.ref.node)) (void)c, ++n;
                     return n;
                 })
            .def("__iter__", [child_list](const Element& e) { return nb::iter(child_list(e)); })
            .def("__repr__", [](const Element& e) {
                return core::py::text("<XmlElement {!r}>").format(to_str(e.ref.doc->tag(e.ref.node)));
            });
    core::scope_nanobind_class(element);
    core::def_method(element, "get", "self, key, default=None",
                     [](const Element& e, nb::handle key, nb::object fallback) -> nb::object {
                         // Attribute names are texts: any other key is simply not there.
                         if (!PyUnicode_Check(key.ptr())) {
                             if (PyObject_Hash(key.ptr()) == -1) core::py::raise_current();
                             return fallback;
                         }
                         auto value = e.ref.doc->attr(e.ref.node, std::string_view(path_text(key)));
                         return value ? nb::object(to_str(*value)) : fallback;
                     });
    core::def_method(element, "__getitem__", "self, index", [child_list](const Element& e, nb::handle index) {
        nb::list all = child_list(e);
        // Negative indices, slices, IndexError and TypeError as a list's.
        return core::py::check(PyObject_GetItem(all.ptr(), index.ptr()));
    });
    core::def_method(element, "findall", "self, path, namespaces=None",
                     [](const Element& e, nb::handle path, nb::object namespaces) {
                         return find_all<Tag>(e.ref, path_text(path), namespaces);
                     });
    core::def_method(element, "find", "self, path, namespaces=None",
                     [](const Element& e, nb::handle path, nb::object namespaces) {
                         return find_first<Tag>(e.ref, path_text(path), namespaces);
                     });
    core::def_method(element, "findtext", "self, path, default=None, namespaces=None",
                     [](const Element& e, nb::handle path, nb::object fallback, nb::object namespaces) {
                         return find_text<Tag>(e.ref, path_text(path), fallback, namespaces);
                     });

    // Paths on the document start at its root element, as in ElementTree.
    nb::object document =
        nb::class_<Doc>(m, "XmlDocument", "A parsed results document.").def("getroot", [](const Doc& d) {
            return wrap_element<Tag>({d.doc, 0});
        });
    core::scope_nanobind_class(document);
    core::def_method(document, "findall", "self, path, namespaces=None",
                     [](const Doc& d, nb::handle path, nb::object namespaces) {
                         return find_all<Tag>({d.doc, 0}, path_text(path), namespaces);
                     });
    core::def_method(document, "find", "self, path, namespaces=None",
                     [](const Doc& d, nb::handle path, nb::object namespaces) {
                         return find_first<Tag>({d.doc, 0}, path_text(path), namespaces);
                     });
    core::def_method(document, "findtext", "self, path, default=None, namespaces=None",
                     [](const Doc& d, nb::handle path, nb::object fallback, nb::object namespaces) {
                         return find_text<Tag>({d.doc, 0}, path_text(path), fallback, namespaces);
                     });
}

}  // namespace vyrex::xml
