#include "log/commands/parser/common/xml_tree.hpp"

#include "core/py.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace vyrex::xml {

namespace py = core::py;

// --- expat, as the interpreter's pyexpat module exports it --------------------
//
// The layout below is the leading part of the capsule's structure, which only
// ever grows at its end; the magic text and the size are checked on import.

extern "C" {
struct XML_ParserStruct;
typedef XML_ParserStruct* XML_Parser;
typedef void (*StartElementHandler)(void*, const char*, const char**);
typedef void (*EndElementHandler)(void*, const char*);
typedef void (*CharacterDataHandler)(void*, const char*, int);
typedef void (*DefaultHandler)(void*, const char*, int);
typedef int (*UnknownEncodingHandler)(void*, const char*, void*);
}

struct Expat {
    char* magic;
    int size;
    int major_version, minor_version, micro_version;
    const char* (*ErrorString)(int code);
    int (*GetErrorCode)(XML_Parser);
    unsigned long (*GetErrorColumnNumber)(XML_Parser);
    unsigned long (*GetErrorLineNumber)(XML_Parser);
    int (*Parse)(XML_Parser, const char*, int, int);
    XML_Parser (*ParserCreate_MM)(const char*, const void*, const char*);
    void (*ParserFree)(XML_Parser);
    void (*SetCharacterDataHandler)(XML_Parser, CharacterDataHandler);
    void (*SetCommentHandler)(XML_Parser, void*);
    void (*SetDefaultHandlerExpand)(XML_Parser, DefaultHandler);
    void (*SetElementHandler)(XML_Parser, StartElementHandler, EndElementHandler);
    void (*SetNamespaceDeclHandler)(XML_Parser, void*, void*);
    void (*SetProcessingInstructionHandler)(XML_Parser, void*);
    void (*SetUnknownEncodingHandler)(XML_Parser, UnknownEncodingHandler, void*);
    void (*SetUserData)(XML_Parser, void*);
    void (*SetStartDoctypeDeclHandler)(XML_Parser, void*);
    int (*SetEncoding)(XML_Parser, const char*);
    int (*DefaultUnknownEncodingHandler)(void*, const char*, void*);
};

namespace {
constexpr const char* capsule_magic = "pyexpat.expat_CAPI 1.1";
constexpr int error_undefined_entity = 11;  // XML_ERROR_UNDEFINED_ENTITY
constexpr int parse_chunk = 1 << 20;
}  // namespace

const Expat& expat() {
    static const Expat* api = [] {
        auto* p = static_cast<const Expat*>(PyCapsule_Import("pyexpat.expat_CAPI", 0));
        if (!p) py::raise_current();
        if (std::strcmp(p->magic, capsule_magic) != 0 || p->size < static_cast<int>(sizeof(Expat)))
            py::raise(PyExc_ImportError, "pyexpat version is incompatible");
        return p;
    }();
    return *api;
}

// --- the tree -------------------------------------------------------------------

uint32_t Document::name_id(std::string_view name) const {
    auto it = name_index_.find(name);
    return it == name_index_.end() ? npos : it->second;
}

uint32_t Document::intern_name(std::string_view name) {
    auto it = name_index_.find(name);
    if (it != name_index_.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(names.size());
    names.push_back(add_text(name));
    name_index_.emplace(std::string(name), id);
    return id;
}

Str Document::add_text(std::string_view text) {
    if (pool.size() + text.size() >= npos) throw std::length_error("XML document too large");
    Str s{static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(text.size())};
    pool.append(text);
    return s;
}

void Document::index_names() {
    name_index_.clear();
    for (uint32_t i = 0; i < names.size(); ++i) name_index_.emplace(std::string(name(i)), i);
}

std::optional<std::string_view> Document::text(uint32_t node) const {
    const Str& s = nodes[node].text;
    if (!s.present()) return std::nullopt;
    return view(s);
}

std::optional<std::string_view> Document::tail(uint32_t node) const {
    const Str& s = nodes[node].tail;
    if (!s.present()) return std::nullopt;
    return view(s);
}

std::optional<std::string_view> Document::attr(uint32_t node, uint32_t name_id) const {
    if (name_id == npos) return std::nullopt;
    const Node& n = nodes[node];
    for (uint32_t i = n.attr_begin; i < n.attr_begin + n.attr_count; ++i)
        if (attrs[i].name == name_id) return view(attrs[i].value);
    return std::nullopt;
}

uint32_t Document::first_child(uint32_t node, uint32_t tag_id) const {
    if (tag_id == npos) return npos;
    for (uint32_t c = nodes[node].first_child; c != npos; c = nodes[c].next_sibling)
        if (nodes[c].tag == tag_id) return c;
    return npos;
}

uint32_t Document::find_first(uint32_t node, const uint32_t* steps, size_t n) const {
    if (n == 0) return node;
    if (steps[0] == npos) return npos;
    for (uint32_t c = nodes[node].first_child; c != npos; c = nodes[c].next_sibling) {
        if (nodes[c].tag != steps[0]) continue;
        uint32_t found = find_first(c, steps + 1, n - 1);
        if (found != npos) return found;
    }
    return npos;
}

// Layout of a serialized tree: four counts, then the four arrays as they lie
// in memory. Both ends are the same build on the same machine.
size_t Document::serialized_size() const {
    return 4 * sizeof(uint64_t) + nodes.size() * sizeof(Node) + attrs.size() * sizeof(Attr) +
           names.size() * sizeof(Str) + pool.size();
}

void Document::serialize_into(char* out) const {
    uint64_t counts[4] = {nodes.size(), attrs.size(), names.size(), pool.size()};
    auto put = [&out](const void* data, size_t size) {
        if (size == 0) return;  // an empty vector may have no storage to copy from
        std::memcpy(out, data, size);
        out += size;
    };
    put(counts, sizeof counts);
    put(nodes.data(), nodes.size() * sizeof(Node));
    put(attrs.data(), attrs.size() * sizeof(Attr));
    put(names.data(), names.size() * sizeof(Str));
    put(pool.data(), pool.size());
}

std::shared_ptr<Document> Document::deserialize(std::string_view data) {
    uint64_t counts[4];
    if (data.size() < sizeof counts) throw std::invalid_argument("truncated XML tree");
    std::memcpy(counts, data.data(), sizeof counts);
    // Counts that do not fit the data are refused before anything is sized by them.
    const uint64_t sizes[4] = {sizeof(Node), sizeof(Attr), sizeof(Str), 1};
    uint64_t left = data.size() - sizeof counts;
    for (int i = 0; i < 4; ++i) {
        if (counts[i] > left / sizes[i]) throw std::invalid_argument("truncated XML tree");
        left -= counts[i] * sizes[i];
    }
    if (left != 0) throw std::invalid_argument("truncated XML tree");
    auto doc = std::make_shared<Document>();
    const char* p = data.data() + sizeof counts;
    auto take = [&p](auto& vec, uint64_t count) {
        vec.resize(count);
        if (count == 0) return;  // an empty vector may have no storage to copy into
        std::memcpy(vec.data(), p, count * sizeof(vec[0]));
        p += count * sizeof(vec[0]);
    };
    take(doc->nodes, counts[0]);
    take(doc->attrs, counts[1]);
    take(doc->names, counts[2]);
    doc->pool.assign(p, counts[3]);
    doc->check_links();
    doc->index_names();
    return doc;
}

// Every index and text of a tree that came as data lies inside it, and links
// only lead forward (children and siblings come after their element in
// document order), so no walk can leave the arrays or go round in a circle.
void Document::check_links() const {
    auto text_ok = [&](const Str& s) { return !s.present() || (s.off <= pool.size() && s.len <= pool.size() - s.off); };
    auto bad = [] { throw std::invalid_argument("corrupt XML tree"); };
    if (nodes.empty()) bad();
    for (const Str& n : names)
        if (!n.present() || !text_ok(n)) bad();
    for (const Attr& a : attrs)
        if (a.name >= names.size() || !a.value.present() || !text_ok(a.value)) bad();
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.tag >= names.size() || !text_ok(n.text) || !text_ok(n.tail)) bad();
        if (n.attr_begin > attrs.size() || n.attr_count > attrs.size() - n.attr_begin) bad();
        for (uint32_t link : {n.first_child, n.next_sibling})
            if (link != npos && (link <= i || link >= nodes.size())) bad();
    }
}

// --- building a tree with expat -----------------------------------------------

std::string_view qualified_name(const char* name, std::string& scratch) {
    const char* brace = std::strchr(name, '}');
    if (!brace) return name;
    scratch.assign("{");
    scratch.append(name);
    return scratch;
}

namespace {

struct Open {
    uint32_t node;
    uint32_t last_child = npos;
};

// The sink that builds the tree.
struct Builder final : ElementSink {
    std::shared_ptr<Document> doc = std::make_shared<Document>();
    std::vector<Open> stack;
    // Character data since the last tag: the text of the innermost open
    // element while it has no child yet, else the tail of its last child.
    std::string text;
    bool has_text = false;
    std::string qname;  // scratch: "{uri}local"
    // The indentation between the tags of a written-out document repeats all
    // over it: each such run of white space is kept once and shared.
    std::unordered_map<std::string, Str> blanks;

    Str add_char_data() {
        constexpr size_t shared_up_to = 64;
        if (text.size() > shared_up_to || text.find_first_not_of(" \t\r\n") != std::string::npos)
            return doc->add_text(text);
        auto found = blanks.find(text);
        if (found != blanks.end()) return found->second;
        Str s = doc->add_text(text);
        blanks.emplace(text, s);
        return s;
    }

    void flush_text() {
        if (has_text && !stack.empty()) {
            const Open& open = stack.back();
            if (open.last_child == npos)
                doc->nodes[open.node].text = add_char_data();
            else
                doc->nodes[open.last_child].tail = add_char_data();
        }
        text.clear();
        has_text = false;
    }

    void start(const char* name, const char** atts) override {
        flush_text();
        uint32_t index = static_cast<uint32_t>(doc->nodes.size());
        Node node{};
        node.tag = doc->intern_name(qualified_name(name, qname));
        node.attr_begin = static_cast<uint32_t>(doc->attrs.size());
        for (const char** a = atts; a[0]; a += 2) {
            uint32_t attr_name = doc->intern_name(qualified_name(a[0], qname));
            doc->attrs.push_back({attr_name, doc->add_text(a[1])});
        }
        node.attr_count = static_cast<uint32_t>(doc->attrs.size()) - node.attr_begin;
        doc->nodes.push_back(node);
        if (!stack.empty()) {
            Open& parent = stack.back();
            if (parent.last_child == npos)
                doc->nodes[parent.node].first_child = index;
            else
                doc->nodes[parent.last_child].next_sibling = index;
            parent.last_child = index;
        }
        stack.push_back({index});
    }

    void end() override {
        flush_text();
        stack.pop_back();
    }

    void data(const char* s, int len) override {
        if (stack.empty()) return;
        text.append(s, static_cast<size_t>(len));
        has_text = true;
    }
};

// One parse: expat, set up as the element-tree parser sets it up, reporting
// to a sink.
struct Driver {
    const Expat* api;
    XML_Parser parser = nullptr;
    ElementSink* sink;
    std::optional<ParseError> error;

    void fail(int code, std::string reason) {
        if (error) return;  // the first error is the one reported
        unsigned long line = api->GetErrorLineNumber(parser);
        unsigned long column = api->GetErrorColumnNumber(parser);
        error = ParseError{code, line, column,
                           reason + ": line " + std::to_string(line) + ", column " + std::to_string(column)};
    }

    // Every C++ failure inside a callback stops the sink here; expat goes on
    // parsing (it has no stop entry in the capsule) but nothing more is
    // reported.
    template <class F>
    static void guarded(void* self, F f) {
        auto* d = static_cast<Driver*>(self);
        if (d->error) return;
        try {
            f(*d);
        } catch (const std::bad_alloc&) {
            d->error = ParseError{-1, 0, 0, "out of memory"};
        } catch (const std::length_error& e) {
            d->error = ParseError{-2, 0, 0, e.what()};
        }
    }

    static void on_start(void* self, const char* name, const char** atts) {
        guarded(self, [&](Driver& d) { d.sink->start(name, atts); });
    }
    static void on_end(void* self, const char*) {
        guarded(self, [&](Driver& d) { d.sink->end(); });
    }
    static void on_data(void* self, const char* s, int len) {
        guarded(self, [&](Driver& d) { d.sink->data(s, len); });
    }
    // Markup that no other handler takes. Entity references arrive here when
    // they were not expanded: external entities (never fetched) and entities
    // that no declaration defines.
    static void on_default(void* self, const char* s, int len) {
        if (len < 2 || s[0] != '&') return;
        guarded(self, [&](Driver& d) {
            d.fail(error_undefined_entity,
                   "undefined entity " + std::string(s, static_cast<size_t>(len < 100 ? len : 100)));
        });
    }
    // Single-byte encodings that expat does not know come from the interpreter's
    // codecs, which need the GIL.
    static int on_unknown_encoding(void*, const char* name, void* info) {
        PyGILState_STATE gil = PyGILState_Ensure();
        int ok = expat().DefaultUnknownEncodingHandler(nullptr, name, info);
        if (PyErr_Occurred()) PyErr_Clear();
        PyGILState_Release(gil);
        return ok;
    }
};

}  // namespace

void parse_into(const Expat& api, std::string_view data, ElementSink& sink) {
    Driver d;
    d.api = &api;
    d.sink = &sink;
    d.parser = api.ParserCreate_MM(nullptr, nullptr, "}");
    if (!d.parser) throw std::bad_alloc();
    struct Free {
        const Expat& api;
        XML_Parser p;
        ~Free() { api.ParserFree(p); }
    } free_parser{api, d.parser};
    api.SetUserData(d.parser, &d);
    api.SetElementHandler(d.parser, Driver::on_start, Driver::on_end);
    api.SetCharacterDataHandler(d.parser, Driver::on_data);
    api.SetDefaultHandlerExpand(d.parser, Driver::on_default);
    api.SetUnknownEncodingHandler(d.parser, Driver::on_unknown_encoding, nullptr);

    auto check = [&](int status) {
        if (status == 0 && !d.error) {
            int code = api.GetErrorCode(d.parser);
            d.fail(code, api.ErrorString(code));
        }
    };
    size_t pos = 0;
    while (pos < data.size() && !d.error) {
        int len = static_cast<int>(std::min<size_t>(parse_chunk, data.size() - pos));
        check(api.Parse(d.parser, data.data() + pos, len, 0));
        pos += static_cast<size_t>(len);
    }
    if (!d.error) check(api.Parse(d.parser, "", 0, 1));
    if (d.error) {
        if (d.error->code == -1) throw std::bad_alloc();
        if (d.error->code == -2) throw std::length_error(d.error->message);
        throw *d.error;
    }
}

std::shared_ptr<Document> parse(const Expat& api, std::string_view data) {
    Builder b;
    // The texts are a part of the document: room for them up front spares the
    // pool the copies of growing (pages never written are never used).
    b.doc->pool.reserve(data.size());
    parse_into(api, data, b);
    b.doc->index_names();
    return b.doc;
}

std::string read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        py::py_exception e(PyExc_OSError, path);
        e.errnum = errno;
        e.filename = path;
        throw e;
    }
    std::string out;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int failed = std::ferror(f);
    int err = errno;
    std::fclose(f);
    if (failed) {
        py::py_exception e(PyExc_OSError, path);
        e.errnum = err;
        e.filename = path;
        throw e;
    }
    return out;
}

// --- interpreter edges --------------------------------------------------------

void raise_parse_error(const ParseError& e) {
    nb::object error = py::import_attr("xml.etree.ElementTree", "ParseError")(e.message);
    error.attr("code") = e.code;
    error.attr("position") = nb::make_tuple(e.line, e.column);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

namespace {

// Reads the document with `read` and hands it to `use`, the GIL released for
// both; an OSError of the read is raised for `filename`, as open() and read()
// raise it, and a ParseError as the element-tree parser's.
template <class Read, class Use>
void read_and_use(Read read, Use use, nb::handle filename) {
    std::optional<ParseError> error;
    std::optional<py::py_exception> os_error;
    py::without_gil([&] {
        try {
            std::string data = read();
            use(data);
        } catch (const ParseError& e) {
            error = e;
        } catch (const py::py_exception& e) {
            os_error = e;
        }
    });
    if (os_error) {
        errno = os_error->errnum;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        throw nb::python_error();
    }
    if (error) raise_parse_error(*error);
}

template <class Read>
std::shared_ptr<Document> read_and_parse(Read read, nb::handle filename) {
    const Expat& api = expat();
    std::shared_ptr<Document> doc;
    read_and_use(read, [&](const std::string& data) { doc = parse(api, data); }, filename);
    return doc;
}

// The rest of the open file `fd`.
std::string read_rest(int fd) {
    std::string out;
    // A file's size up front spares the copies of growing the text
    // (the rest of it is read all the same, whatever its size says).
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            py::py_exception e(PyExc_OSError, "");
            e.errnum = errno;
            throw e;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The descriptor and the name of a binary file open for reading.
std::pair<int, nb::object> open_file(nb::handle file) {
    int fd = PyObject_AsFileDescriptor(file.ptr());
    if (fd < 0) py::raise_current();
    nb::object name = nb::steal(PyObject_GetAttrString(file.ptr(), "name"));
    if (!name.is_valid()) py::raise_current();
    return {fd, std::move(name)};
}

}  // namespace

std::shared_ptr<Document> load(nb::handle path) {
    nb::object fs = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fs.is_valid()) py::raise_current();
    nb::object encoded;
    if (PyUnicode_Check(fs.ptr())) {
        encoded = nb::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
        if (!encoded.is_valid()) py::raise_current();
    } else {
        encoded = fs;
    }
    std::string name(PyBytes_AsString(encoded.ptr()), static_cast<size_t>(PyBytes_Size(encoded.ptr())));
    return read_and_parse([&] { return read_file(name); }, fs);
}

std::shared_ptr<Document> load_file(nb::handle file) {
    auto [fd, name] = open_file(file);
    return read_and_parse([fd] { return read_rest(fd); }, name);
}

void use_file(nb::handle file, const std::function<void(const std::string&)>& use) {
    auto [fd, name] = open_file(file);
    read_and_use([fd] { return read_rest(fd); }, use, name);
}

std::string utf8(nb::handle text) {
    Py_ssize_t size;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) py::raise_current();
    return std::string(s, static_cast<size_t>(size));
}

namespace {

// One call per level of the element's nesting, counted as a Python call.
void copy_element(Document& doc, nb::handle element, uint32_t parent, uint32_t& last_child) {
    py::RecursionGuard guard(" while copying an XML element");
    nb::object tag = element.attr("tag");
    if (!PyUnicode_Check(tag.ptr())) return;  // comment or processing instruction
    uint32_t index = static_cast<uint32_t>(doc.nodes.size());
    Node node{};
    node.tag = doc.intern_name(utf8(tag));
    node.attr_begin = static_cast<uint32_t>(doc.attrs.size());
    nb::object attrib = element.attr("attrib");
    for (nb::handle item : nb::iter(attrib.attr("items")())) {
        nb::object key = item[0], value = item[1];
        uint32_t name = doc.intern_name(utf8(nb::str(key)));
        doc.attrs.push_back({name, doc.add_text(utf8(nb::str(value)))});
    }
    node.attr_count = static_cast<uint32_t>(doc.attrs.size()) - node.attr_begin;
    nb::object text = element.attr("text");
    if (!text.is_none()) node.text = doc.add_text(utf8(nb::str(text)));
    nb::object tail = nb::getattr(element, "tail", nb::none());
    if (!tail.is_none()) node.tail = doc.add_text(utf8(nb::str(tail)));
    doc.nodes.push_back(node);
    if (parent != npos) {
        if (last_child == npos)
            doc.nodes[parent].first_child = index;
        else
            doc.nodes[last_child].next_sibling = index;
        last_child = index;
    }
    uint32_t my_last = npos;
    for (nb::handle child : nb::iter(element)) copy_element(doc, child, index, my_last);
}

}  // namespace

std::shared_ptr<Document> from_element(nb::handle element) {
    auto doc = std::make_shared<Document>();
    uint32_t none = npos;
    copy_element(*doc, element, npos, none);
    if (doc->nodes.empty()) py::raise(PyExc_TypeError, "expected an XML element");
    doc->index_names();
    return doc;
}

nb::str to_str(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!s) py::raise_current();
    return nb::steal<nb::str>(s);
}

}  // namespace vyrex::xml
