// The plain form of an xUnit document: see plain_form.hpp.
#include "log/commands/parser/xunit_reader/plain_form.hpp"

#include "log/commands/parser/common/xml_tree_types.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"

#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace vyrex::xunit_reader {
namespace {

using vyrex::xml::npos;
using vyrex::xml::Str;

// The layout: a header, then the arrays as they lie in memory, then the text
// pool. Both ends are the same build on the same machine; the data is checked
// all the same before anything is read through it.
constexpr uint64_t magic = 0xFFFF'FFFF'5855'4E54ull;  // never the node count of a tree

// The value travels as one byte in Case and indexes the words array in read_plain_form, so the
// order here and there must agree. skip must stay the largest value, because the check of incoming
// cases rejects whatever is greater.
enum Outcome : uint8_t { success = 0, fail = 1, error = 2, skip = 3 };

// Serves both root attributes and suite properties. Like the other records here it is copied as
// raw bytes, so it may hold offsets into the pool but no pointers or owning members.
struct Pair {
    Str name, value;
};
struct Case {
    Str name;
    uint32_t time = npos;  // index into the time texts; npos: no time attribute
    uint8_t outcome = success;
};
// The counts replace start indexes: suites consume the flat arrays one after another. With case
// counts 2 and 3, the second suite owns cases 2 to 4.
struct Suite {
    Str name, timestamp;  // timestamp: absent when missing or empty
    uint32_t time = npos;
    uint32_t property_count = 0, case_count = 0;
};
// magic must stay the first member, since is_plain_form looks at the first eight bytes alone. The
// other numbers count items, except pool, which counts bytes.
struct Header {
    uint64_t magic;
    Str root_tag;
    uint64_t root_attrs, times, suites, properties, cases, pool;
};

struct Form {
    Str root_tag;
    std::vector<Pair> root_attrs;
    std::vector<Str> times;  // in the order the reading first converts each
    std::vector<Suite> suites;
    std::vector<Pair> properties;  // of each suite in turn, in document order
    std::vector<Case> cases;       // likewise
    std::string pool;
};

// Appends the items as they lie in memory, with no count or padding; View::take reverses it using
// the count from the header. T must be trivially copyable.
template <class T>
void put(std::string& out, const std::vector<T>& items) {
    if (!items.empty()) out.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
}

// The sink of the worker's parse. `plain` turns false at the first thing the
// plain form cannot carry; the parse goes on, for its well-formedness errors.
struct PlainSink final : vyrex::xml::ElementSink {
    Form form;
    bool plain = true;
    // The number of elements open now, so an element's own depth is the value before start()
    // raises it: 0 for the root.
    uint32_t depth = 0;
    uint32_t suite_depth = 0;  // 1 under a <testsuites> root, 0 for a <testsuite> root
    // Which direct child of the suite is open; it decides how the elements one level further down
    // are read.
    enum class Child { other, testcase, properties } child = Child::other;
    std::unordered_set<std::string> property_names;  // of the current suite
    std::unordered_map<std::string, uint32_t> time_ids;
    // A copy, because the parser's attribute strings last only for the start callback and this one
    // is needed in end_suite().
    std::string suite_time;
    bool suite_has_time = false;
    std::string scratch;

    static bool is(const char* name, const char* tag) { return std::strcmp(name, tag) == 0; }

    // atts alternates names and values and ends with a null pointer. A missing attribute gives
    // null, an empty one gives "".
    static const char* attr(const char** atts, const char* key) {
        for (const char** a = atts; a[0]; a += 2)
            if (is(a[0], key)) return a[1];
        return nullptr;
    }

    Str text(std::string_view value) {
        if (form.pool.size() + value.size() >= npos) {
            plain = false;  // beyond the form's offsets: the tree says what follows
            return {};
        }
        // The offset is the pool's size before the append, so it must be taken first.
        Str s{static_cast<uint32_t>(form.pool.size()), static_cast<uint32_t>(value.size())};
        form.pool.append(value);
        return s;
    }
    Str text_or_absent(const char* value) { return value ? text(value) : Str{}; }

    // The index of a time text, in the order of first use.
    uint32_t time_id(std::string_view value) {
        // The texts "1.5", "0", "1.5" get the ids 0, 1, 0, so a repeated time is stored and later
        // converted once.
        auto found = time_ids.find(std::string(value));
        if (found != time_ids.end()) return found->second;
        uint32_t id = static_cast<uint32_t>(form.times.size());
        form.times.push_back(text(value));
        time_ids.emplace(std::string(value), id);
        return id;
    }

    void start(const char* name, const char** atts) override {
        // Counted even after plain has turned false, to stay in balance with end().
        uint32_t d = depth++;
        if (!plain) return;
        // The root goes first because it sets suite_depth, on which the tests below rely. Under
        // <testsuites>, suites are at depth 1, their children at 2 and outcomes at 3; under a
        // <testsuite> root each is one less.
        if (d == 0) {
            root(name, atts);
        } else if (d == suite_depth) {
            if (is(name, "testsuite"))
                begin_suite(atts);
            else
                plain = false;  // not a suite where one is read
        } else if (d == suite_depth + 1) {
            child = Child::other;
            if (is(name, "testcase")) {
                child = Child::testcase;
                begin_case(atts);
            } else if (is(name, "properties")) {
                child = Child::properties;
            }
        } else if (d == suite_depth + 2) {
            // A later outcome element overwrites an earlier one: a case with <failure> and then
            // <error> ends as error. Deeper elements match no branch and are ignored.
            if (child == Child::testcase) {
                if (is(name, "failure"))
                    form.cases.back().outcome = fail;
                else if (is(name, "error"))
                    form.cases.back().outcome = error;
                else if (is(name, "skipped"))
                    form.cases.back().outcome = skip;
            } else if (child == Child::properties && is(name, "property")) {
                property(atts);
            }
        }
    }

    void end() override {
        uint32_t d = --depth;
        if (!plain) return;
        // For a <testsuites> root the closing root has depth 0, not 1, so it ends no suite.
        if (d == suite_depth)
            end_suite();
        else if (d == suite_depth + 1)
            child = Child::other;
    }

    void data(const char*, int) override {}

    void root(const char* name, const char** atts) {
        form.root_tag = text(vyrex::xml::qualified_name(name, scratch));
        for (const char** a = atts; a[0]; a += 2) {
            Str key = text(vyrex::xml::qualified_name(a[0], scratch));
            form.root_attrs.push_back({key, text(a[1])});
        }
        if (is(name, "testsuites")) {
            suite_depth = 1;
        } else if (is(name, "testsuite")) {
            suite_depth = 0;
            begin_suite(atts);
        } else {
            plain = false;
        }
    }

    void begin_suite(const char** atts) {
        Suite suite;
        suite.name = text_or_absent(attr(atts, "name"));
        const char* timestamp = attr(atts, "timestamp");
        if (timestamp && *timestamp) suite.timestamp = text(timestamp);
        const char* time = attr(atts, "time");
        suite_has_time = time != nullptr;
        suite_time.assign(time ? time : "");
        form.suites.push_back(suite);
        // Names must be unique within a suite only, so two suites may each have a property of the
        // same name.
        property_names.clear();
        child = Child::other;
    }

    // The suite's time is converted after its cases' times.
    void end_suite() {
        // With a suite time of "3" and case times "1" and "2", the texts are listed as 1, 2, 3 and
        // the suite gets index 2, although its attribute was seen first.
        if (suite_has_time) form.suites.back().time = time_id(suite_time);
        if (form.cases.size() >= npos || form.properties.size() >= npos) plain = false;
    }

    void begin_case(const char** atts) {
        const char* name = attr(atts, "name");
        if (!name) {
            plain = false;  // a case must have a name
            return;
        }
        Case c;
        c.name = text(name);
        const char* time = attr(atts, "time");
        if (time) c.time = time_id(time);
        form.cases.push_back(c);
        ++form.suites.back().case_count;
    }

    void property(const char** atts) {
        const char* name = attr(atts, "name");
        const char* value = attr(atts, "value");
        // The name is recorded only when both attributes are there; emplace reports false for a
        // repeat.
        if (!name || !value || !property_names.emplace(name).second) {
            plain = false;  // a property must have both, and a name of its own
            return;
        }
        form.properties.push_back({text(name), text(value)});
        ++form.suites.back().property_count;
    }
};

// --- reading it back ------------------------------------------------------------

[[noreturn]] void corrupt() {
    core::py::raise(PyExc_ValueError, "corrupt xUnit plain form");
}

struct View {
    const char* p;
    size_t left;

    template <class T>
    std::vector<T> take(uint64_t count) {
        // Dividing avoids the overflow that count * sizeof(T) could have with a corrupt count.
        // With 20 bytes left and items of 8, a count of 3 is refused.
        if (count > left / sizeof(T)) corrupt();
        std::vector<T> items(count);
        // Copied rather than cast, since the bytes at p need not be aligned for T.
        if (count) std::memcpy(items.data(), p, count * sizeof(T));
        p += count * sizeof(T);
        left -= count * sizeof(T);
        return items;
    }
};

struct Reader {
    std::string_view pool;

    // The offset is tested first so that the subtraction cannot wrap. In a pool of 10 bytes,
    // offset 8 with length 3 fails, as only 2 bytes remain.
    bool fits(const Str& s) const { return s.off <= pool.size() && s.len <= pool.size() - s.off; }
    std::string_view view(const Str& s) const {
        if (!s.present() || !fits(s)) corrupt();
        return pool.substr(s.off, s.len);
    }
    nb::object text_or_none(const Str& s) const {
        return s.present() ? nb::object(vyrex::xml::to_str(view(s))) : nb::none();
    }
};

// Rebuilds the root as a document of a single node with its attributes and no children, which is
// enough for a build that only calls the element's get().
nb::object root_element(const Reader& r, const Str& tag, const std::vector<Pair>& attrs) {
    auto doc = std::make_shared<vyrex::xml::Document>();
    vyrex::xml::Node node{};
    node.tag = doc->intern_name(r.view(tag));
    for (const Pair& a : attrs) {
        uint32_t name = doc->intern_name(r.view(a.name));
        doc->attrs.push_back({name, doc->add_text(r.view(a.value))});
    }
    node.attr_count = static_cast<uint32_t>(doc->attrs.size());
    doc->nodes.push_back(node);
    doc->index_names();
    return vyrex::xml::wrap_element<XunitTag>({std::move(doc), 0});
}

}  // namespace

// When the document has no plain form, returns false and leaves out untouched.
bool plain_form(const vyrex::xml::Expat& api, std::string_view data, std::string& out) {
    PlainSink sink;
    vyrex::xml::parse_into(api, data, sink);
    if (!sink.plain) return false;
    const Form& f = sink.form;
    Header h{magic,           f.root_tag,          f.root_attrs.size(), f.times.size(),
             f.suites.size(), f.properties.size(), f.cases.size(),      f.pool.size()};
    out.clear();
    out.reserve(sizeof h + f.root_attrs.size() * sizeof(Pair) + f.times.size() * sizeof(Str) +
                f.suites.size() * sizeof(Suite) + f.properties.size() * sizeof(Pair) + f.cases.size() * sizeof(Case) +
                f.pool.size());
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    // The order of these arrays must match the take() calls in read_plain_form.
    put(out, f.root_attrs);
    put(out, f.times);
    put(out, f.suites);
    put(out, f.properties);
    put(out, f.cases);
    out.append(f.pool);
    return true;
}

// Anything that is not bytes, or is too short to hold the magic, is simply not a plain form; no
// error is raised.
bool is_plain_form(nb::handle data) {
    if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) < static_cast<Py_ssize_t>(sizeof magic))
        return false;
    uint64_t first;
    std::memcpy(&first, PyBytes_AS_STRING(data.ptr()), sizeof first);
    return first == magic;
}

PlainDocument read_plain_form(nb::handle data) {
    const Names& n = names();
    if (!is_plain_form(data)) corrupt();
    View v{PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))};
    Header h = v.take<Header>(1)[0];
    std::vector<Pair> root_attrs = v.take<Pair>(h.root_attrs);
    std::vector<Str> time_texts = v.take<Str>(h.times);
    std::vector<Suite> suites = v.take<Suite>(h.suites);
    std::vector<Pair> properties = v.take<Pair>(h.properties);
    std::vector<Case> cases = v.take<Case>(h.cases);
    // What remains after the arrays must be exactly the pool, so missing and surplus bytes are
    // both refused.
    if (v.left != h.pool) corrupt();
    Reader r{{v.p, v.left}};

    // Every count and index is checked before the first object is made.
    uint64_t property_total = 0, case_total = 0;
    for (const Suite& s : suites) {
        if ((s.name.present() && !r.fits(s.name)) || (s.timestamp.present() && !r.fits(s.timestamp)) ||
            (s.time != npos && s.time >= time_texts.size()))
            corrupt();
        property_total += s.property_count;
        case_total += s.case_count;
    }
    // These equalities keep the running pointers below, which have no bounds check of their own,
    // inside their arrays.
    if (property_total != properties.size() || case_total != cases.size()) corrupt();
    for (const Case& c : cases)
        if (!r.fits(c.name) || !c.name.present() || (c.time != npos && c.time >= time_texts.size()) || c.outcome > skip)
            corrupt();
    for (const std::vector<Pair>* pairs : {&root_attrs, &properties})
        for (const Pair& p : *pairs)
            if (!p.name.present() || !p.value.present() || !r.fits(p.name) || !r.fits(p.value)) corrupt();
    // Called for its check alone; the view is dropped.
    for (const Str& t : time_texts) r.view(t);
    r.view(h.root_tag);

    // The times first, each text once, in the order the reading meets them:
    // the first that is no number fails the build as it would there.
    std::vector<nb::object> times;
    times.reserve(time_texts.size());
    for (const Str& t : time_texts) times.push_back(time_of_text(r.view(t)));

    PlainDocument doc;
    doc.root = root_element(r, h.root_tag, root_attrs);
    const nb::handle words[] = {n.success, n.fail, n.error, n.skip};
    doc.suites.reserve(suites.size());
    // Both pointers run on across suites and are never reset.
    const Pair* property = properties.data();
    const Case* c = cases.data();
    for (const Suite& s : suites) {
        SuiteData& suite = doc.suites.emplace_back();
        suite.name = r.text_or_none(s.name);
        suite.timestamp = r.text_or_none(s.timestamp);
        suite.properties = py::new_dict();
        for (uint32_t i = 0; i < s.property_count; ++i, ++property)
            py::set_item(suite.properties, vyrex::xml::to_str(r.view(property->name)),
                         vyrex::xml::to_str(r.view(property->value)));
        suite.cases.reserve(s.case_count);
        for (uint32_t i = 0; i < s.case_count; ++i, ++c) {
            CaseData& out = suite.cases.emplace_back();
            out.methodname = vyrex::xml::to_str(r.view(c->name));
            // Cases with the same time text share one time object.
            out.time = c->time == npos ? nb::none() : times[c->time];
            out.result = words[c->outcome];
            if (c->outcome == error)
                ++suite.errors;
            else if (c->outcome == fail)
                ++suite.failures;
            else if (c->outcome == skip)
                ++suite.skipped;
        }
        suite.time = s.time == npos ? nb::none() : times[s.time];
    }
    return doc;
}

}  // namespace vyrex::xunit_reader
