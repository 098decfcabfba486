// RobotReader: turns a Robot Framework `output.xml` into the results mapping.
//
// The document is parsed by lxml on a worker thread (no entity expanded,
// nothing fetched: the file comes from outside); the mapping is then built
// here on the loop thread. The public lookup methods (`_get_text`,
// `_get_attrib`) evaluate their path with XPath; the walk itself only ever
// needs "first child named X" or "children named X", which it finds by one
// pass over an element's children, with the same results as those path
// queries. A whole job is read from the tree's nodes directly (see NodeTree).
#include "log/commands/parser/reader_base.hpp"
#include "core/aio.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/reader_records.hpp"
#include "log/commands/parser/robot_time.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

constexpr const char* MODULE_NAME = "vyrex.log.commands.parser.robot_reader";
constexpr const char* RESULT_FILE = "output.xml";
constexpr const char* ROBOT_TIME_FORMAT = "%Y%m%d %H:%M:%S.%f";

nb::handle module;
nb::handle RobotReader;  // kept for the life of the process
nb::handle py_strptime;  // datetime.datetime.strptime

// Interned names used on every element and record.
struct Names {
    nb::object get, tag, text, getroot, xpath, results;
    nb::object name, id, source, status, starttime, endtime, pass, fail;
    nb::object empty, passed, failed, PASS, FAIL, all_tests, testscript, testcase, testsection, robot;
    // record keys
    nb::object start_time, stop_time, run_time, section_name, section_id, section_type, log_file, log_start,
        log_size, result, description, parent_id, parents, source_file, source_line, sequence_number, key_id;
    nb::object zero;
    // Records are copied from these, so that each is built at its final size
    // with its keys already in order.
    nb::object script_template, section_template;
};
Names* K = nullptr;

nb::object intern(const char* s) { return nb::steal(PyUnicode_InternFromString(s)); }

void init_names() {
    K = new Names{};
    K->get = intern("get");
    K->tag = intern("tag");
    K->text = intern("text");
    K->getroot = intern("getroot");
    K->xpath = intern("xpath");
    K->results = intern("results");
    K->name = intern("name");
    K->id = intern("id");
    K->source = intern("source");
    K->status = intern("status");
    K->starttime = intern("starttime");
    K->endtime = intern("endtime");
    K->pass = intern("pass");
    K->fail = intern("fail");
    K->empty = intern("");
    K->passed = intern("passed");
    K->failed = intern("failed");
    K->PASS = intern("PASS");
    K->FAIL = intern("FAIL");
    K->all_tests = intern("All Tests");
    K->testscript = intern("testscript");
    K->testcase = intern("testcase");
    K->testsection = intern("testsection");
    K->robot = intern("robot");
    K->start_time = intern("start_time");
    K->stop_time = intern("stop_time");
    K->run_time = intern("run_time");
    K->section_name = intern("section_name");
    K->section_id = intern("section_id");
    K->section_type = intern("section_type");
    K->log_file = intern("log_file");
    K->log_start = intern("log_start");
    K->log_size = intern("log_size");
    K->result = intern("result");
    K->description = intern("description");
    K->parent_id = intern("parent_id");
    K->parents = intern("parents");
    K->source_file = intern("source_file");
    K->source_line = intern("source_line");
    K->sequence_number = intern("sequence_number");
    K->key_id = K->id;
    K->zero = nb::int_(0);
    nb::dict script, section;
    for (const nb::object* key : {&K->start_time, &K->stop_time, &K->run_time, &K->section_name, &K->section_id,
                                  &K->section_type, &K->log_file, &K->log_start, &K->log_size, &K->result,
                                  &K->description, &K->parent_id, &K->parents, &K->source_file, &K->source_line,
                                  &K->sequence_number, &K->key_id})
        script[*key] = nb::none();
    for (const nb::object* key : {&K->parent_id, &K->start_time, &K->stop_time, &K->run_time, &K->result, &K->parents,
                                  &K->sequence_number, &K->key_id, &K->section_name, &K->section_id,
                                  &K->section_type, &K->description, &K->log_file, &K->log_start, &K->log_size,
                                  &K->source_file, &K->source_line})
        section[*key] = nb::none();
    K->script_template = script;
    K->section_template = section;
}

nb::dict new_record(const nb::object& record_template) {
    PyObject* copy = PyDict_Copy(record_template.ptr());
    if (!copy) core::raise_current();
    return nb::steal<nb::dict>(copy);
}

// ---------------------------------------------------------------------------
// Small wrappers over the element API

using reader_records::check;
using reader_records::new_summary;
using reader_records::next_number;
using reader_records::parents_below;

void set(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) core::raise_current();
}

bool is_text(nb::handle o, nb::handle text) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_Compare(o.ptr(), text.ptr()) == 0;
}

// element.get(name): the attribute's value, or None.
nb::object get_attr(nb::handle element, nb::handle name) {
    PyObject* args[2] = {element.ptr(), name.ptr()};
    return check(PyObject_VectorcallMethod(K->get.ptr(), args, 2, nullptr));
}

// An attribute the format requires: a missing one is a KeyError naming it.
nb::object required_attr(nb::handle element, nb::handle name) {
    nb::object value = get_attr(element, name);
    if (value.is_none()) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        core::raise_current();
    }
    return value;
}

// The attribute when it is there and not empty, else `fallback`.
nb::object attr_or(nb::handle element, nb::handle name, nb::handle fallback) {
    if (!element.is_valid()) return nb::borrow(fallback);
    nb::object value = get_attr(element, name);
    if (value.is_none() || !core::truthy(value)) return nb::borrow(fallback);
    return value;
}

bool has_tag(nb::handle element, const char* tag) {
    nb::object t = check(PyObject_GetAttr(element.ptr(), K->tag.ptr()));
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
    if (PyErr_Occurred()) core::raise_current();
}

// First child named `tag` (the first match of that path), or an invalid object.
nb::object first_child(nb::handle element, const char* tag) {
    nb::object found;
    for_each_child(element, [&](nb::handle child) {
        if (!has_tag(child, tag)) return true;
        found = nb::borrow(child);
        return false;
    });
    return found;
}

std::vector<nb::object> children_named(nb::handle element, const char* tag) {
    std::vector<nb::object> found;
    for_each_child(element, [&](nb::handle child) {
        if (has_tag(child, tag)) found.push_back(nb::borrow(child));
        return true;
    });
    return found;
}

// The first child named `tag`, which the document must have.
nb::object required_child(nb::handle element, const char* tag) {
    nb::object child = first_child(element, tag);
    if (!child.is_valid()) core::raise(PyExc_IndexError, "list index out of range");
    return child;
}

// The root element of a parsed document (or the element itself).
nb::object root_of(nb::handle element) {
    if (PyObject_HasAttr(element.ptr(), K->getroot.ptr()))
        return check(PyObject_CallMethodNoArgs(element.ptr(), K->getroot.ptr()));
    return nb::borrow(element);
}

// ---------------------------------------------------------------------------
// Time stamps

robot_time::Stamp convert_stamp(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) core::raise_current();
        if (auto stamp = robot_time::parse_canonical(std::string_view(s, static_cast<size_t>(n)))) return *stamp;
    }
    // Any other shape: the interpreter decides, and raises its own error.
    nb::object dt = py_strptime(text, ROBOT_TIME_FORMAT);
    return robot_time::Stamp{nb::cast<int>(dt.attr("year")),   nb::cast<int>(dt.attr("month")),
                             nb::cast<int>(dt.attr("day")),    nb::cast<int>(dt.attr("hour")),
                             nb::cast<int>(dt.attr("minute")), nb::cast<int>(dt.attr("second")),
                             nb::cast<int>(dt.attr("microsecond"))};
}


// ---------------------------------------------------------------------------
// Summaries

nb::object to_int(nb::handle text) { return check(PyNumber_Long(text.ptr())); }

void count_from(nb::dict& summary, nb::handle stat) {
    nb::object passes = to_int(required_attr(stat, K->pass));
    nb::object fails = to_int(required_attr(stat, K->fail));
    summary["pass"] = passes;
    summary["fail"] = fails;
}

void total_up(nb::dict& summary) {
    nb::object total = check(PyNumber_Add(nb::object(summary["pass"]).ptr(), nb::object(summary["fail"]).ptr()));
    summary["total_tasks"] = total;
    summary["applicable_tasks"] = total;
}

nb::dict parse_summary(nb::handle statistics) {
    nb::dict summary = new_summary();
    nb::object total = required_child(statistics, "total");
    for_each_child(total, [&](nb::handle stat) {
        nb::object text = check(PyObject_GetAttr(stat.ptr(), K->text.ptr()));
        if (!is_text(text, K->all_tests)) return true;
        count_from(summary, stat);
        return false;
    });
    total_up(summary);
    return summary;
}

nb::dict parse_script_summary(nb::handle statistics, nb::handle id) {
    nb::dict summary = new_summary();
    bool found = false;
    for (nb::handle suite : children_named(statistics, "suite")) {
        for_each_child(suite, [&](nb::handle stat) {
            if (!has_tag(stat, "stat")) return true;
            nb::object stat_id = required_attr(stat, K->id);
            int equal = PyObject_RichCompareBool(stat_id.ptr(), id.ptr(), Py_EQ);
            if (equal < 0) core::raise_current();
            if (!equal) return true;
            count_from(summary, stat);
            found = true;
            return false;
        });
        if (found) break;
    }
    total_up(summary);
    return summary;
}

// ---------------------------------------------------------------------------
// Two ways to read the parsed tree
//
// `PyTree` goes through lxml's element API and works on any element.
// `NodeTree` reads the libxml2 nodes behind lxml's elements directly (lxml
// publishes the node of each element in its C API), which spares a Python
// object per node visited on the hot path. It gives the same values as the
// element API: element children only, attribute values, and text collected as
// lxml collects it. An attribute whose value holds an entity reference is
// left to the element API (NodeTree throws NeedsPython).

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
    static nb::object text(const Node& n) { return check(PyObject_GetAttr(n.ptr(), K->text.ptr())); }
};

// The leading fields of libxml2's public node and attribute records.
struct XmlNode;
struct XmlAttr {
    void* _private;
    int type;
    const char* name;
    XmlNode* children;
    XmlNode* last;
    XmlNode* parent;
    XmlAttr* next;
    XmlAttr* prev;
    void* doc;
    void* ns;
};
struct XmlNode {
    void* _private;
    int type;
    const char* name;
    XmlNode* children;
    XmlNode* last;
    XmlNode* parent;
    XmlNode* next;
    XmlNode* prev;
    void* doc;
    void* ns;
    const char* content;
    XmlAttr* properties;
};
// lxml's public element record.
struct LxmlElement {
    PyObject_HEAD
    PyObject* _doc;
    XmlNode* _c_node;
    PyObject* _tag;
};

constexpr int ELEMENT_NODE = 1, TEXT_NODE = 3, CDATA_SECTION_NODE = 4, XINCLUDE_START = 19, XINCLUDE_END = 20;

struct NeedsPython {};

// Texts recur throughout a job (keyword names and documentation, boundary
// time stamps, short durations): while one job is read, equal texts share
// one string object instead of each record making its own.
class TextCache {
public:
    ~TextCache() {
        for (PyObject* o : slots_) Py_XDECREF(o);
    }
    nb::object get(std::string_view bytes) {
        PyObject*& slot = slots_[std::hash<std::string_view>{}(bytes) % slots_.size()];
        if (slot && same_text(slot, bytes)) return nb::borrow(slot);
        nb::object text = make(bytes);
        Py_XSETREF(slot, nb::object(text).release().ptr());
        return text;
    }
    // Whether `text` (a str made by `make`) holds `bytes`.
    static bool same_text(PyObject* text, std::string_view bytes) {
        if (PyUnicode_IS_COMPACT_ASCII(text))
            return static_cast<size_t>(PyUnicode_GET_LENGTH(text)) == bytes.size() &&
                   std::memcmp(PyUnicode_DATA(text), bytes.data(), bytes.size()) == 0;
        Py_ssize_t n = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &n);
        if (!data) core::raise_current();
        return std::string_view(data, static_cast<size_t>(n)) == bytes;
    }
    static nb::object make(std::string_view bytes) {
        return check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    }

private:
    std::array<PyObject*, 4096> slots_{};
};

TextCache* text_cache = nullptr;  // set while a whole job is read

nb::object decode(const char* s, size_t n) {
    std::string_view bytes(s, n);
    return text_cache ? text_cache->get(bytes) : TextCache::make(bytes);
}

nb::object text_of(const robot_time::Text& t) { return decode(t.data, t.size); }

struct NodeTree {
    using Node = const XmlNode*;
    static bool valid(Node n) { return n != nullptr; }

    template <class F>
    static void each_child(Node element, F&& visit) {
        for (Node c = element->children; c; c = c->next)
            if (c->type == ELEMENT_NODE) visit(c);
    }
    static bool is(Node n, const char* tag) {
        return n->type == ELEMENT_NODE && n->ns == nullptr && std::strcmp(n->name, tag) == 0;
    }
    static const XmlAttr* find(Node n, const char* name) {
        for (const XmlAttr* a = n->properties; a; a = a->next)
            if (a->ns == nullptr && std::strcmp(a->name, name) == 0) return a;
        return nullptr;
    }
    // The value of a plain attribute: its text nodes joined.
    static std::string_view value(const XmlAttr* a, std::string& joined) {
        const XmlNode* c = a->children;
        if (!c) return {};
        if (!c->next && c->type == TEXT_NODE) return c->content ? std::string_view(c->content) : std::string_view();
        joined.clear();
        for (; c; c = c->next) {
            if (c->type != TEXT_NODE) throw NeedsPython{};
            if (c->content) joined += c->content;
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
            if (c->type == TEXT_NODE || c->type == CDATA_SECTION_NODE) return c;
            if (c->type != XINCLUDE_START && c->type != XINCLUDE_END) return nullptr;
        }
        return nullptr;
    }
    // lxml's `.text`: the run of text and CDATA nodes before the first other child.
    static nb::object text(Node n) {
        Node c = text_node(n->children);
        if (!c) return nb::none();
        if (!text_node(c->next)) return decode(c->content ? c->content : "", c->content ? std::strlen(c->content) : 0);
        std::string joined;
        for (; c; c = text_node(c->next))
            if (c->content) joined += c->content;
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

// What one pass over an element's children finds: its first `status` and
// first `doc` child, and (when asked) its children named `keep`.
template <class T>
struct Scan {
    typename T::Node status{};
    typename T::Node doc{};
    std::vector<typename T::Node> kept;
};

template <class T>
Scan<T> scan(const typename T::Node& element, const char* keep = nullptr) {
    Scan<T> s;
    T::each_child(element, [&](const typename T::Node& child) {
        if (!T::valid(s.status) && T::is(child, "status"))
            s.status = child;
        else if (!T::valid(s.doc) && T::is(child, "doc"))
            s.doc = child;
        else if (keep && T::is(child, keep))
            s.kept.push_back(child);
    });
    return s;
}

template <class T>
nb::object required(const typename T::Node& n, nb::handle name, const char* cname) {
    nb::object value = T::attr(n, name, cname);
    if (value.is_none()) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        core::raise_current();
    }
    return value;
}

// The attribute when the element is there and the value is not empty, else "".
template <class T>
nb::object attr_or_empty(const typename T::Node& n, nb::handle name, const char* cname) {
    if (!T::valid(n)) return K->empty;
    nb::object value = T::attr(n, name, cname);
    if (value.is_none() || !core::truthy(value)) return K->empty;
    return value;
}

template <class T>
robot_time::Stamp read_stamp(const typename T::Node& status, nb::handle name, const char* cname) {
    if constexpr (std::is_same_v<T, NodeTree>) {
        std::string_view v;
        std::string joined;
        if (NodeTree::value_is(status, cname, v, joined))
            if (auto stamp = robot_time::parse_canonical(v)) return *stamp;
    }
    return convert_stamp(attr_or_empty<T>(status, name, cname));
}

struct Times {
    nb::object start_time, stop_time, run_time;
};


// Date-time texts of the `starttime` and `endtime` stamps of a `status`
// element, and the duration between them.
template <class T>
Times read_times(const typename T::Node& status) {
    robot_time::Stamp start = read_stamp<T>(status, K->starttime, "starttime");
    Times t;
    t.start_time = text_of(robot_time::datetime_text(start));
    robot_time::Stamp stop = read_stamp<T>(status, K->endtime, "endtime");
    t.stop_time = text_of(robot_time::datetime_text(stop));
    t.run_time =
        text_of(robot_time::timedelta_text(robot_time::to_microseconds(stop) - robot_time::to_microseconds(start)));
    return t;
}

template <class T>
nb::object read_result(const typename T::Node& status) {
    nb::object word = attr_or_empty<T>(status, K->status, "status");
    if (is_text(word, K->PASS)) return K->passed;
    if (is_text(word, K->FAIL)) return K->failed;
    return word;
}

// ---------------------------------------------------------------------------
// Section records

template <class T>
nb::dict parse_script_info(const typename T::Node& suite) {
    nb::dict meta;
    meta["task_id"] = required<T>(suite, K->id, "id");
    meta["name"] = required<T>(suite, K->name, "name");
    meta["path"] = required<T>(suite, K->source, "source");
    return meta;
}

// Keys section_name .. source_line of a testcase or testsection record.
template <class T>
void add_init_info(nb::handle record, const typename T::Node& element, const Scan<T>& s, nb::handle section_type) {
    nb::object name = required<T>(element, K->name, "name");
    set(record, K->section_name, name);
    nb::object id = T::attr(element, K->id, "id");
    set(record, K->section_id, id.is_none() ? name : id);
    set(record, K->section_type, section_type);
    nb::object description = T::valid(s.doc) ? T::text(s.doc) : nb::none();
    set(record, K->description, description.is_none() || !core::truthy(description) ? K->empty : description);
    set(record, K->log_file, K->empty);
    set(record, K->log_start, K->zero);
    set(record, K->log_size, K->zero);
    set(record, K->source_file, K->empty);
    set(record, K->source_line, K->zero);
}

template <class T>
nb::dict parse_section(nb::handle self, const typename T::Node& element, const Scan<T>& s, nb::handle parent,
                       nb::handle section_type, nb::handle parents) {
    nb::dict record = new_record(K->section_template);
    set(record, K->parent_id, parent);
    Times t = read_times<T>(s.status);
    set(record, K->start_time, t.start_time);
    set(record, K->stop_time, t.stop_time);
    set(record, K->run_time, t.run_time);
    set(record, K->result, read_result<T>(s.status));
    set(record, K->parents, parents);
    nb::object number = next_number(self);
    set(record, K->sequence_number, number);
    set(record, K->key_id, reader_records::text(number));
    add_init_info<T>(record, element, s, section_type);
    return record;
}

// The records of the documented children of a test, into `out`. Every one of
// them shares the one `parents` list.
template <class T>
void parse_testsections(nb::handle self, const typename T::Node& test, nb::handle parent, nb::handle parents,
                        nb::list& out) {
    T::each_child(test, [&](const typename T::Node& child) {
        Scan<T> s = scan<T>(child);
        if (T::valid(s.doc)) out.append(parse_section<T>(self, child, s, parent, K->testsection, parents));
    });
}

template <class T>
void parse_testcase(nb::handle self, const typename T::Node& test, nb::handle parent, nb::handle parents,
                    nb::list& out) {
    Scan<T> s = scan<T>(test);
    nb::dict record = parse_section<T>(self, test, s, parent, K->testcase, parents);
    out.append(record);
    nb::object number = record[K->sequence_number];
    nb::list below = parents_below(parents, number);
    parse_testsections<T>(self, test, record[K->key_id], below, out);
}

template <class T>
nb::list parse_script(nb::handle self, const typename T::Node& suite) {
    nb::list records;
    Scan<T> s = scan<T>(suite, "test");
    nb::dict record = new_record(K->script_template);
    Times t = read_times<T>(s.status);
    set(record, K->start_time, t.start_time);
    set(record, K->stop_time, t.stop_time);
    set(record, K->run_time, t.run_time);
    set(record, K->section_name, required<T>(suite, K->name, "name"));
    set(record, K->section_id, required<T>(suite, K->id, "id"));
    set(record, K->section_type, K->testscript);
    set(record, K->log_file, K->empty);
    set(record, K->log_start, K->zero);
    set(record, K->log_size, K->zero);
    set(record, K->result, read_result<T>(s.status));
    set(record, K->description, K->empty);
    set(record, K->parent_id, nb::none());
    nb::list parents;
    set(record, K->parents, parents);
    set(record, K->source_file, required<T>(suite, K->source, "source"));
    set(record, K->source_line, K->zero);
    nb::object number = next_number(self);
    set(record, K->sequence_number, number);
    nb::object id = reader_records::text(number);
    set(record, K->key_id, id);
    records.append(record);
    for (const auto& test : s.kept) parse_testcase<T>(self, test, id, parents_below(parents, number), records);
    return records;
}

// ---------------------------------------------------------------------------
// The job

nb::object results_of(nb::handle self) { return check(PyObject_GetAttr(self.ptr(), K->results.ptr())); }

void parse_job_info(nb::handle self, nb::handle document, nb::handle format) {
    nb::object root = root_of(document);
    std::vector<nb::object> suites = children_named(root, "suite");
    nb::dict meta;
    meta["suite_name"] = suites.empty() ? nb::object(K->empty) : attr_or(suites.front(), K->name, K->empty);
    meta["result_id"] = self.attr("result_id");
    meta["result_format"] = format;
    meta["submitter"] = K->empty;
    meta["testbed"] = K->empty;
    // The first status of any top-level suite, in document order.
    nb::object status;
    for (const nb::object& suite : suites) {
        status = first_child(suite, "status");
        if (status.is_valid()) break;
    }
    Times t = read_times<PyTree>(status);
    meta["start_time"] = t.start_time;
    meta["stop_time"] = t.stop_time;
    meta["run_time"] = t.run_time;
    meta["kyl_tree"] = K->empty;
    meta["exec_host"] = K->empty;
    meta["archive_location"] = reader_records::text(self.attr("archive").attr("file"));
    meta["job"] = nb::object(meta["suite_name"]);
    meta["related_id"] = self.attr("related_id");
    meta["component"] = self.attr("component");
    meta["branch"] = self.attr("branch");
    meta["created_by"] = self.attr("created_by");
    meta["meta_info"] = self.attr("meta_info");
    results_of(self)["meta"] = meta;
}

// The node behind an lxml element, when the element is one and its node
// matches what the element API says of it; else null.
const XmlNode* node_of(nb::handle element) {
    // Only an element of lxml's own tree has a node behind it.
    PyObject* etree = PyImport_GetModule(nb::str("lxml.etree").ptr());
    if (!etree) {
        if (PyErr_Occurred()) core::raise_current();
        return nullptr;
    }
    nb::object element_type = nb::steal(etree).attr("_Element");
    if (!PyObject_TypeCheck(element.ptr(), reinterpret_cast<PyTypeObject*>(element_type.ptr()))) return nullptr;
    // A document type declaration may add attribute defaults: the element API knows them.
    if (!element.attr("getroottree")().attr("docinfo").attr("internalDTD").is_none()) return nullptr;
    const XmlNode* node = reinterpret_cast<const LxmlElement*>(element.ptr())->_c_node;
    nb::object tag = element.attr("tag");
    if (!node || node->type != ELEMENT_NODE || node->ns != nullptr || !PyUnicode_Check(tag.ptr()) ||
        PyUnicode_CompareWithASCIIString(tag.ptr(), node->name) != 0)
        return nullptr;
    return node;
}

template <class T>
void parse_scripts(nb::handle self, const std::vector<typename T::Node>& suites, nb::handle statistics) {
    nb::list scripts;
    results_of(self)["scripts"] = scripts;
    for (const auto& suite : suites) {
        nb::dict entry;
        entry["meta"] = parse_script_info<T>(suite);
        entry["sections"] = parse_script<T>(self, suite);
        entry["summary"] = parse_script_summary(statistics, required<T>(suite, K->id, "id"));
        scripts.append(entry);
    }
}

void parse_job(nb::handle self, nb::handle document) {
    nb::object root = root_of(document);
    if (const XmlNode* node = node_of(root)) {
        std::vector<const XmlNode*> suites;
        NodeTree::each_child(node, [&](const XmlNode* c) {
            if (NodeTree::is(c, "suite")) suites.push_back(c);
        });
        nb::object statistics = required_child(root, "statistics");
        nb::object first_number = self.attr("_sequence_number");
        try {
            TextCache cache;
            text_cache = &cache;
            struct Reset {
                ~Reset() { text_cache = nullptr; }
            } reset;
            parse_scripts<NodeTree>(self, suites, statistics);
            return;
        } catch (NeedsPython&) {
            self.attr("_sequence_number") = first_number;  // start again through the element API
        }
    }
    std::vector<nb::object> suites = children_named(root, "suite");
    nb::object statistics = required_child(root, "statistics");
    parse_scripts<PyTree>(self, suites, statistics);
}

void parse_job_summary(nb::handle self, nb::handle document) {
    nb::object statistics = required_child(root_of(document), "statistics");
    results_of(self)["summary"] = parse_summary(statistics);
}

// ---------------------------------------------------------------------------
// Loading

// lxml is needed for Robot results only, so it is imported by the load.
nb::object import_etree() {
    try {
        return core::import("lxml.etree");
    } catch (nb::python_error&) {
        core::global(module, "logger")
            .attr("error")("Optional package 'lxml' is not found. \n"
                           "To view robot result, please run 'pip install lxml'.");
        throw;
    }
}

nb::object get_root(core::Args& a) {
    nb::object etree = import_etree();
    nb::object dir = core::import_attr("pathlib", "Path")(a[0].attr("archive").attr("dir"));
    nb::object path = reader_records::text(check(PyNumber_TrueDivide(dir.ptr(), nb::str(RESULT_FILE).ptr())));
    // The file comes from outside: no entity is expanded and nothing is fetched.
    nb::object parser = etree.attr("XMLParser")(nb::arg("resolve_entities") = false, nb::arg("no_network") = true);
    return etree.attr("parse")(path, parser);
}

// Holds the cyclic garbage collector off while it lives.
struct GcPause {
    int was_enabled = PyGC_Disable();
    ~GcPause() {
        if (was_enabled) PyGC_Enable();
    }
};

core::Async parse(core::Args a) {
    nb::object self = nb::borrow(a[0]);
    nb::object loop = core::running_loop();
    nb::object pool = core::global(module, "ThreadPoolExecutor")();
    nb::object document;
    try {
        document = co_await loop.attr("run_in_executor")(pool, self.attr("get_root"));
    } catch (...) {
        pool.attr("shutdown")(true);
        throw;
    }
    pool.attr("shutdown")(true);
    nb::object reader;
    {
        // Tens of thousands of records, none of them garbage: spare the
        // collector the repeated walks over them.
        GcPause pause;
        parse_job_info(self, document, K->robot);
        parse_job(self, document);
        parse_job_summary(self, document);
        reader = core::super(RobotReader, self).attr("parse")();
    }
    co_return reader;
}

// ---------------------------------------------------------------------------
// The class

nb::object get_text(core::Args& a) {
    nb::object found = a[1].attr("xpath")(a[2]);
    if (!core::truthy(found)) return nb::borrow(a[3]);
    nb::object text = found[0].attr("text");
    if (text.is_none() || !core::truthy(text)) return nb::borrow(a[3]);
    return text;
}

nb::object get_attrib(core::Args& a) {
    nb::object found = a[1].attr("xpath")(a[2]);
    if (!core::truthy(found)) return nb::borrow(a[4]);
    nb::object value = found[0].attr("get")(a[3]);
    if (value.is_none() || !core::truthy(value)) return nb::borrow(a[4]);
    return value;
}

void define_robot_reader(nb::handle base) {
    core::ClassBuilder b(module, "RobotReader", {base}, "Reads the results of a Robot Framework run (output.xml).");
    b.def_async("parse", "self", parse);
    b.def("get_root", "self", get_root);
    b.def("_parse_job_info", "self, root_element, _format", [](core::Args& a) -> nb::object {
        parse_job_info(a[0], a[1], a[2]);
        return nb::none();
    });
    b.def("_parse_job", "self, root_element", [](core::Args& a) -> nb::object {
        parse_job(a[0], a[1]);
        return nb::none();
    });
    b.def("_parse_job_summary", "self, element", [](core::Args& a) -> nb::object {
        parse_job_summary(a[0], a[1]);
        return nb::none();
    });
    b.def("_parse_summary", "self, element", [](core::Args& a) -> nb::object { return parse_summary(a[1]); });
    b.def("_parse_script_summary", "self, element, id",
          [](core::Args& a) -> nb::object { return parse_script_summary(a[1], a[2]); });
    b.def("_parse_script_info", "self, script_element",
          [](core::Args& a) -> nb::object { return parse_script_info<PyTree>(nb::borrow(a[1])); });
    b.def("_parse_script", "self, element", [](core::Args& a) -> nb::object { return parse_script<PyTree>(a[0], nb::borrow(a[1])); });
    b.def("_parse_testcase", "self, element, parent, parents", [](core::Args& a) -> nb::object {
        nb::list out;
        parse_testcase<PyTree>(a[0], nb::borrow(a[1]), a[2], a[3], out);
        return out;
    });
    b.def("_parse_testsections", "self, element, parent, parents", [](core::Args& a) -> nb::object {
        nb::list out;
        parse_testsections<PyTree>(a[0], nb::borrow(a[1]), a[2], a[3], out);
        return out;
    });
    b.def("_parse_section", "self, element, parent, section_type='testsection', parents=None",
          [](core::Args& a) -> nb::object {
              nb::object element = nb::borrow(a[1]);
              return parse_section<PyTree>(a[0], element, scan<PyTree>(element), a[2], a[3], a[4]);
          });
    b.def("_parse_init_info", "self, element, section_type='testsection'", [](core::Args& a) -> nb::object {
        nb::dict info;
        nb::object element = nb::borrow(a[1]);
        add_init_info<PyTree>(info, element, scan<PyTree>(element), a[2]);
        return info;
    });
    b.def("_get_text", "self, element, path, default=''", get_text);
    b.def("_get_attrib", "self, element, path, attrib, default=''", get_attrib);
    RobotReader = b.finish().release();
}

}  // namespace

NB_MODULE(robot_reader, m) {
    module = m;
    init_names();
    nb::object base = reader_base::base_results_parser();
    m.attr("BaseResultsParser") = base;
    m.attr("ThreadPoolExecutor") = core::import_attr("concurrent.futures", "ThreadPoolExecutor");
    m.attr("logger") = core::logger(MODULE_NAME);
    py_strptime = nb::object(core::import_attr("datetime", "datetime").attr("strptime")).release();
    define_robot_reader(base);
}
