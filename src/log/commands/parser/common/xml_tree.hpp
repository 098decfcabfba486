// A compact, read-only element tree for the XML results readers.
//
// Documents are parsed with the interpreter's own expat (the C API that the
// `pyexpat` module exports for the element-tree accelerator), configured the
// way the element-tree parser configures it: namespace-qualified names written
// "{uri}local", internal entities expanded, no external entity or DTD ever
// fetched (a reference to one is an "undefined entity" error), comments and
// processing instructions dropped. Well-formedness errors carry the
// element-tree parser's code, position and text.
//
// The tree is four flat arrays (nodes in document order, attributes, names and
// one text pool) with offsets instead of pointers, so it is one relocatable
// block: `serialize_into` and `deserialize` move it between processes by copying.
// Parsing touches no Python object, so it runs with the GIL released.
//
// Each element keeps its tag, its attributes in document order, its own text
// (the character data before its first child element; absent when there is
// none) and its tail (the character data after its end tag, up to the next
// tag of its parent), which the path predicates on an element's whole text
// read.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyrex::xml {

namespace nb = nanobind;

constexpr uint32_t npos = 0xFFFFFFFFu;

struct Str {
    uint32_t off = npos;  // npos: absent
    uint32_t len = 0;
    bool present() const { return off != npos; }
};

struct Attr {
    uint32_t name;
    Str value;
};

struct Node {
    uint32_t tag;
    Str text;
    Str tail;
    uint32_t attr_begin = 0;
    uint32_t attr_count = 0;
    uint32_t first_child = npos;
    uint32_t next_sibling = npos;
};

class Document {
public:
    std::vector<Node> nodes;  // nodes[0] is the root element
    std::vector<Attr> attrs;
    std::vector<Str> names;  // tags and attribute names, each once
    std::string pool;

    std::string_view view(Str s) const { return {pool.data() + s.off, s.len}; }
    std::string_view name(uint32_t id) const { return view(names[id]); }
    std::string_view tag(uint32_t node) const { return name(nodes[node].tag); }
    // Id of a tag or attribute name, npos when the document never uses it.
    uint32_t name_id(std::string_view name) const;

    std::optional<std::string_view> text(uint32_t node) const;
    std::optional<std::string_view> tail(uint32_t node) const;
    std::optional<std::string_view> attr(uint32_t node, uint32_t name_id) const;
    std::optional<std::string_view> attr(uint32_t node, std::string_view name) const {
        return attr(node, name_id(name));
    }

    // First child with the given tag id, npos when none.
    uint32_t first_child(uint32_t node, uint32_t tag_id) const;
    // First match, in document order, of a path of child steps (tag ids).
    uint32_t find_first(uint32_t node, const uint32_t* steps, size_t n) const;

    // The tree's bytes, written into `out`, which has room for
    // serialized_size() of them (the caller owns the final buffer, so the
    // tree is copied once).
    size_t serialized_size() const;
    void serialize_into(char* out) const;
    // Throws std::invalid_argument for data that is no whole, sound tree.
    static std::shared_ptr<Document> deserialize(std::string_view data);

    // Used while building.
    uint32_t intern_name(std::string_view name);
    Str add_text(std::string_view text);
    void index_names();

private:
    void check_links() const;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> name_index_;
};

// Iterates the child elements of a node.
struct Children {
    const Document* doc;
    uint32_t node;
    struct iterator {
        const Document* doc;
        uint32_t i;
        uint32_t operator*() const { return i; }
        iterator& operator++() {
            i = doc->nodes[i].next_sibling;
            return *this;
        }
        bool operator!=(const iterator& o) const { return i != o.i; }
    };
    iterator begin() const { return {doc, doc->nodes[node].first_child}; }
    iterator end() const { return {doc, npos}; }
};
inline Children children(const Document& doc, uint32_t node) {
    return {&doc, node};
}

// A well-formedness error, as the element-tree parser reports it.
struct ParseError {
    int code;
    unsigned long line, column;
    std::string message;  // "<reason>: line L, column C"
};

// The expat entry points; fetched once, with the GIL held.
struct Expat;
const Expat& expat();

// Parse a whole document. Needs no GIL; throws ParseError, std::bad_alloc,
// or std::length_error for a document beyond the tree's 4 GiB limit.
std::shared_ptr<Document> parse(const Expat& api, std::string_view data);

// What a parse reports of a document, in document order: each element's
// start (its name as expat writes it, "uri}local" for a namespaced one, and
// its attributes, name and value in turn, ending in a null), its end, and the
// character data in between. A sink may throw std::bad_alloc or
// std::length_error: nothing more is reported, and the parse throws it.
class ElementSink {
public:
    virtual void start(const char* name, const char** atts) = 0;
    virtual void end() = 0;
    virtual void data(const char* text, int length) = 0;

protected:
    ~ElementSink() = default;
};

// Parse a whole document into `sink`, with the very set-up of parse(): the
// same well-formedness errors, found at the same places. Needs no GIL.
void parse_into(const Expat& api, std::string_view data, ElementSink& sink);

// The name as the tree keeps it ("{uri}local"), made in `scratch` when expat
// wrote it otherwise.
std::string_view qualified_name(const char* name, std::string& scratch);

// Read a whole file without the GIL; throws core::py::py_exception carrying the
// interpreter's OSError for the path.
std::string read_file(const std::string& path);

// The interpreter-side edges -------------------------------------------------

// Raise a ParseError as xml.etree.ElementTree.ParseError (with `code` and
// `position`), the type and text that the element-tree parser raises.
[[noreturn]] void raise_parse_error(const ParseError& e);

// Load `path` (text or path object): read and parse with the GIL released.
std::shared_ptr<Document> load(nb::handle path);
// Load the rest of `file`, a binary file open for reading, as load() does;
// an error of the read names the file's `name`.
std::shared_ptr<Document> load_file(nb::handle file);
// Read the rest of `file` as load_file() does and hand the bytes to `use`,
// both with the GIL released; a ParseError that `use` throws is raised as
// load_file() raises it.
void use_file(nb::handle file, const std::function<void(const std::string&)>& use);

// Build a tree from any element-tree-like element (tag, attrib, text, tail and
// iteration over its children); children whose tag is not text (comments,
// processing instructions) are skipped.
std::shared_ptr<Document> from_element(nb::handle element);

// A new str from UTF-8 text of the tree.
nb::str to_str(std::string_view text);
// The UTF-8 text of a str.
std::string utf8(nb::handle text);

}  // namespace vyrex::xml
