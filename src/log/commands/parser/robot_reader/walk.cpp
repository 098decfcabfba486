// The walk of the Robot reader: from the parsed output.xml to the results
// mapping (job information, summaries, and per top-level suite a task entry
// with its section records in pre-order). The walk only ever needs "first
// child named X" or "children named X", which it finds by one pass over an
// element's children, with the same results as those path queries.
#include "log/commands/parser/robot_reader/walk.hpp"

#include "core/module.hpp"

#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/robot_reader/names.hpp"
#include "log/commands/parser/robot_reader/robot_time.hpp"
#include "log/commands/parser/robot_reader/tree.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyrex::robot_reader {

using reader::new_summary;
using reader::next_number;
using reader::parents_below;

namespace {

constexpr const char* ROBOT_TIME_FORMAT = "%Y%m%d %H:%M:%S.%f";

core::Kept py_strptime;  // datetime.datetime.strptime

nb::object text_of(const robot_time::Text& t) {
    return decode(t.data, t.size);
}

// The text that `format()` writes for a time or span of `micros`.
template <class F>
nb::object time_text(TextCache::Kind kind, int64_t micros, F&& format) {
    if (!text_cache) return text_of(format());
    return text_cache->by_value(kind, micros, [&] { return text_of(format()); });
}

robot_time::Stamp convert_stamp(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) core::py::raise_current();
        if (auto stamp = robot_time::parse_canonical(std::string_view(s, static_cast<size_t>(n)))) return *stamp;
    }
    // Any other shape: the interpreter decides, and raises its own error.
    nb::object dt = py_strptime.get()(text, ROBOT_TIME_FORMAT);
    return robot_time::Stamp{nb::cast<int>(dt.attr("year")),       nb::cast<int>(dt.attr("month")),
                             nb::cast<int>(dt.attr("day")),        nb::cast<int>(dt.attr("hour")),
                             nb::cast<int>(dt.attr("minute")),     nb::cast<int>(dt.attr("second")),
                             nb::cast<int>(dt.attr("microsecond"))};
}

// ---------------------------------------------------------------------------
// Summaries

nb::object to_int(nb::handle text) {
    return check(PyNumber_Long(text.ptr()));
}

void count_from(nb::dict& summary, nb::handle stat) {
    nb::object passes = to_int(required_attr(stat, names().pass));
    nb::object fails = to_int(required_attr(stat, names().fail));
    summary["pass"] = passes;
    summary["fail"] = fails;
}

void total_up(nb::dict& summary) {
    nb::object total = check(PyNumber_Add(nb::object(summary["pass"]).ptr(), nb::object(summary["fail"]).ptr()));
    summary["total_tasks"] = total;
    summary["applicable_tasks"] = total;
}

}  // namespace

nb::dict parse_summary(nb::handle statistics) {
    nb::dict summary = new_summary();
    nb::object total = required_child(statistics, "total");
    for_each_child(total, [&](nb::handle stat) {
        nb::object text = check(PyObject_GetAttr(stat.ptr(), names().text.ptr()));
        if (!is_text(text, names().all_tests)) return true;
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
            nb::object stat_id = required_attr(stat, names().id);
            if (!core::py::equal(stat_id, id)) return true;
            count_from(summary, stat);
            found = true;
            return false;
        });
        if (found) break;
    }
    total_up(summary);
    return summary;
}

namespace {

// What one pass over an element's children finds: its first `status` and
// first `doc` child, and (when asked) its children named `keep`.
template <class T>
struct Scan {
    typename T::Node status{};
    typename T::Node doc{};
    std::vector<typename T::Node> kept;
};

// Takes one child into the scan of its parent.
template <class T>
void note(Scan<T>& s, const typename T::Node& child, const char* keep = nullptr) {
    if (!T::valid(s.status) && T::is(child, "status"))
        s.status = child;
    else if (!T::valid(s.doc) && T::is(child, "doc"))
        s.doc = child;
    else if (keep && T::is(child, keep))
        s.kept.push_back(child);
}

template <class T>
Scan<T> scan(const typename T::Node& element, const char* keep = nullptr) {
    Scan<T> s;
    T::each_child(element, [&](const typename T::Node& child) { note<T>(s, child, keep); });
    return s;
}

// What the walk reads of a test before it builds the test's records: the
// test's own scan, and each element child with the child's scan.
struct TestPlan {
    Scan<NodeTree> test;
    std::vector<std::pair<const XmlNode*, Scan<NodeTree>>> children;
};

// Calls `visit(i, child)` for each element child of each of the elements
// whose first children are `at`, in document order per element. The children
// of an element are a chain of nodes spread through the tree, and following
// one chain is one memory miss after another: following many chains side by
// side lets their misses overlap.
template <class F>
void follow_side_by_side(std::vector<const XmlNode*>& at, F&& visit) {
    for (bool any = true; any;) {
        any = false;
        for (size_t i = 0; i < at.size(); ++i) {
            const XmlNode* c = at[i];
            if (!c) continue;
            any = true;
            if (c->type == XML_ELEMENT_NODE) visit(i, c);
            at[i] = c->next;
        }
    }
}

// Asks the memory, many at a time, for the attributes and the texts the
// records of planned tests read: the attributes of the tests, of their
// sections and of their `status`, and the text of their `doc`. Only loads:
// what the records read is unchanged.
void warm_attributes(const XmlNode* const* tests, const TestPlan* plans, size_t n) {
    std::vector<const XmlAttr*> at;
    std::vector<const XmlNode*> texts;
    auto add = [&](const XmlNode* element, const Scan<NodeTree>& s) {
        at.push_back(element->properties);
        if (s.status) at.push_back(s.status->properties);
        if (s.doc && s.doc->children) {
            __builtin_prefetch(s.doc->children);
            texts.push_back(s.doc->children);
        }
    };
    for (size_t i = 0; i < n; ++i) {
        add(tests[i], plans[i].test);
        for (const auto& [child, s] : plans[i].children) add(child, s);
    }
    for (bool any = true; any;) {
        any = false;
        for (const XmlAttr*& a : at) {
            if (!a) continue;
            any = true;
            if (a->children) {
                __builtin_prefetch(a->children);
                texts.push_back(a->children);
            }
            a = a->next;
        }
    }
    for (const XmlNode* t : texts)
        if (t->content) __builtin_prefetch(t->content);
}

// The plans of `n` tests, read side by side: the same scans as one test
// after the other gives.
void plan_tests(const XmlNode* const* tests, size_t n, TestPlan* plans) {
    std::vector<const XmlNode*> at(n);
    for (size_t i = 0; i < n; ++i) at[i] = tests[i]->children;
    follow_side_by_side(at, [&](size_t i, const XmlNode* child) {
        note<NodeTree>(plans[i].test, child);
        plans[i].children.emplace_back(child, Scan<NodeTree>{});
    });
    std::vector<Scan<NodeTree>*> scans;
    at.clear();
    for (size_t i = 0; i < n; ++i) {
        for (auto& [child, s] : plans[i].children) {
            scans.push_back(&s);
            at.push_back(child->children);
        }
    }
    follow_side_by_side(at, [&](size_t i, const XmlNode* child) { note<NodeTree>(*scans[i], child); });
}

// Tests planned together: enough to overlap many misses, few enough that
// what they read is still in the cache when their records are built.
constexpr size_t TESTS_PLANNED_TOGETHER = 32;

}  // namespace

// A top-level suite's scan and the plans of its tests.
struct SuitePlan {
    Scan<NodeTree> scan;
    std::vector<TestPlan> tests;
};

// The plans of a whole job's tree, made before the walk (see plan_job).
struct JobPlan {
    const XmlNode* root = nullptr;
    std::vector<SuitePlan> suites;
};

namespace {

// The reader's section counter while the walk builds a whole job from the
// tree: counted from the reader's value and handed back once, when the walk
// ends, however it ends. The records reach it through the reader they number.
class HeldCounter {
public:
    explicit HeldCounter(nb::handle self) : counter_(self, true), outer_(current_) { current_ = this; }
    ~HeldCounter() { current_ = outer_; }
    HeldCounter(const HeldCounter&) = delete;
    HeldCounter& operator=(const HeldCounter&) = delete;

    // The next number of `self`'s counter.
    static nb::object next(nb::handle self) {
        for (HeldCounter* c = current_; c; c = c->outer_)
            if (c->counter_.reader().ptr() == self.ptr()) return c->counter_.next();
        return next_number(self);
    }
    void hand_back() { counter_.hand_back(); }
    void forget() { counter_.forget(); }

private:
    reader::SequenceCounter counter_;
    HeldCounter* outer_;
    // The counters held by the walks of this thread, innermost first.
    static inline thread_local HeldCounter* current_ = nullptr;
};

template <class T>
nb::object required(const typename T::Node& n, nb::handle name, const char* cname) {
    nb::object value = T::attr(n, name, cname);
    if (value.is_none()) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        core::py::raise_current();
    }
    return value;
}

// The attribute when the element is there and the value is not empty, else "".
template <class T>
nb::object attr_or_empty(const typename T::Node& n, nb::handle name, const char* cname) {
    if (!T::valid(n)) return names().empty;
    nb::object value = T::attr(n, name, cname);
    if (value.is_none() || !core::py::truthy(value)) return names().empty;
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
    robot_time::Stamp start = read_stamp<T>(status, names().starttime, "starttime");
    Times t;
    int64_t from = robot_time::to_microseconds(start);
    t.start_time = time_text(TextCache::date_time, from, [&] { return robot_time::datetime_text(start); });
    robot_time::Stamp stop = read_stamp<T>(status, names().endtime, "endtime");
    int64_t to = robot_time::to_microseconds(stop);
    t.stop_time = time_text(TextCache::date_time, to, [&] { return robot_time::datetime_text(stop); });
    t.run_time = time_text(TextCache::duration, to - from, [&] { return robot_time::timedelta_text(to - from); });
    return t;
}

template <class T>
nb::object read_result(const typename T::Node& status) {
    if constexpr (std::is_same_v<T, NodeTree>) {
        std::string_view word;
        std::string joined;
        if (NodeTree::value_is(status, "status", word, joined)) {
            if (word == "PASS") return names().passed;
            if (word == "FAIL") return names().failed;
        }
    }
    nb::object word = attr_or_empty<T>(status, names().status, "status");
    if (is_text(word, names().PASS)) return names().passed;
    if (is_text(word, names().FAIL)) return names().failed;
    return word;
}

// ---------------------------------------------------------------------------
// Section records

template <class T>
nb::dict parse_script_info(const typename T::Node& suite) {
    nb::dict meta = core::py::new_dict();
    meta["task_id"] = required<T>(suite, names().id, "id");
    meta["name"] = required<T>(suite, names().name, "name");
    meta["path"] = required<T>(suite, names().source, "source");
    return meta;
}

// Keys section_name .. description of a testcase or testsection record.
template <class T>
void add_named_info(nb::handle record, const typename T::Node& element, const Scan<T>& s, nb::handle section_type) {
    nb::object name = required<T>(element, names().name, "name");
    set(record, names().section_name, name);
    nb::object id = T::attr(element, names().id, "id");
    set(record, names().section_id, id.is_none() ? name : id);
    set(record, names().section_type, section_type);
    nb::object description = T::valid(s.doc) ? T::text(s.doc) : nb::none();
    set(record, names().description,
        description.is_none() || !core::py::truthy(description) ? names().empty : description);
}

// Keys section_name .. source_line of a testcase or testsection record; the
// keys after the description hold the same values in every record (the
// section template carries them already).
template <class T>
void add_init_info(nb::handle record, const typename T::Node& element, const Scan<T>& s, nb::handle section_type) {
    add_named_info<T>(record, element, s, section_type);
    set(record, names().log_file, names().empty);
    set(record, names().log_start, names().zero);
    set(record, names().log_size, names().zero);
    set(record, names().source_file, names().empty);
    set(record, names().source_line, names().zero);
}

template <class T>
nb::dict parse_section(nb::handle self, const typename T::Node& element, const Scan<T>& s, nb::handle parent,
                       nb::handle section_type, nb::handle parents) {
    nb::dict record = new_record(names().section_template);
    set(record, names().parent_id, parent);
    Times t = read_times<T>(s.status);
    set(record, names().start_time, t.start_time);
    set(record, names().stop_time, t.stop_time);
    set(record, names().run_time, t.run_time);
    set(record, names().result, read_result<T>(s.status));
    set(record, names().parents, parents);
    nb::object number = HeldCounter::next(self);
    set(record, names().sequence_number, number);
    set(record, names().id, core::py::str(number));
    if constexpr (std::is_same_v<T, PyTree>) {
        if (through_self(self)) {
            nb::object info = core::py::call_method(self, core::py::intern("_parse_init_info"), element, section_type);
            if (PyDict_Update(record.ptr(), info.ptr()) < 0) core::py::raise_current();
            return record;
        }
    }
    add_named_info<T>(record, element, s, section_type);
    return record;
}

// The record of a section, through the reader's _parse_section when a
// subclass may have replaced it.
template <class T>
nb::object section_step(nb::handle self, const typename T::Node& element, nb::handle parent, nb::handle section_type,
                        nb::handle parents) {
    if constexpr (std::is_same_v<T, PyTree>) {
        if (through_self(self))
            return core::py::call_method(self, core::py::intern("_parse_section"), element, parent, section_type,
                                         parents);
    }
    return parse_section<T>(self, element, scan<T>(element), parent, section_type, parents);
}

// Appends what a step of the reader gives (a list of records) to `out`.
inline void extend_with(nb::list& out, nb::handle records) {
    core::py::for_each(records, [&](nb::handle r) { out.append(r); });
}

// The records of the documented children of a test, into `out`. Every one of
// them shares the one `parents` list.
template <class T>
void parse_testsections(nb::handle self, const typename T::Node& test, nb::handle parent, nb::handle parents,
                        nb::list& out, const TestPlan* plan = nullptr) {
    if constexpr (std::is_same_v<T, NodeTree>) {
        if (plan) {
            for (const auto& [child, s] : plan->children)
                if (T::valid(s.doc)) out.append(parse_section<T>(self, child, s, parent, names().testsection, parents));
            return;
        }
    }
    bool via_self = false;
    if constexpr (std::is_same_v<T, PyTree>) via_self = through_self(self);
    T::each_child(test, [&](const typename T::Node& child) {
        Scan<T> s = scan<T>(child);
        if (!T::valid(s.doc)) return;
        if constexpr (std::is_same_v<T, PyTree>) {
            if (via_self) {
                out.append(section_step<T>(self, child, parent, names().testsection, parents));
                return;
            }
        }
        out.append(parse_section<T>(self, child, s, parent, names().testsection, parents));
    });
}

template <class T>
void parse_testcase(nb::handle self, const typename T::Node& test, nb::handle parent, nb::handle parents, nb::list& out,
                    const TestPlan* plan = nullptr) {
    if constexpr (std::is_same_v<T, PyTree>) {
        if (through_self(self)) {
            nb::object record = section_step<T>(self, test, parent, names().testcase, parents);
            out.append(record);
            nb::list below = parents_below(parents, core::py::item(record, names().sequence_number));
            extend_with(out, core::py::call_method(self, core::py::intern("_parse_testsections"), test,
                                                   core::py::item(record, names().id), below));
            return;
        }
    }
    Scan<T> own;
    const Scan<T>* s = &own;
    if constexpr (std::is_same_v<T, NodeTree>) {
        if (plan) s = &plan->test;
    }
    if (s == &own) own = scan<T>(test);
    nb::dict record = parse_section<T>(self, test, *s, parent, names().testcase, parents);
    out.append(record);
    nb::object number = record[names().sequence_number];
    nb::list below = parents_below(parents, number);
    parse_testsections<T>(self, test, record[names().id], below, out, plan);
}

template <class T>
nb::list parse_script(nb::handle self, const typename T::Node& suite, const SuitePlan* given = nullptr) {
    nb::list records = core::py::new_list();
    Scan<T> own;
    const Scan<T>* scanned = &own;
    if constexpr (std::is_same_v<T, NodeTree>) {
        if (given) scanned = &given->scan;
    }
    if (scanned == &own) own = scan<T>(suite, "test");
    const Scan<T>& s = *scanned;
    nb::dict record = new_record(names().script_template);
    Times t = read_times<T>(s.status);
    set(record, names().start_time, t.start_time);
    set(record, names().stop_time, t.stop_time);
    set(record, names().run_time, t.run_time);
    set(record, names().section_name, required<T>(suite, names().name, "name"));
    set(record, names().section_id, required<T>(suite, names().id, "id"));
    set(record, names().section_type, names().testscript);
    set(record, names().log_file, names().empty);
    set(record, names().log_start, names().zero);
    set(record, names().log_size, names().zero);
    set(record, names().result, read_result<T>(s.status));
    set(record, names().description, names().empty);
    set(record, names().parent_id, nb::none());
    nb::list parents = core::py::new_list();
    set(record, names().parents, parents);
    set(record, names().source_file, required<T>(suite, names().source, "source"));
    set(record, names().source_line, names().zero);
    nb::object number = HeldCounter::next(self);
    set(record, names().sequence_number, number);
    nb::object id = core::py::str(number);
    set(record, names().id, id);
    records.append(record);
    bool via_self = false;
    if constexpr (std::is_same_v<T, PyTree>) via_self = through_self(self);
    if constexpr (std::is_same_v<T, NodeTree>) {
        std::vector<TestPlan> plans;
        for (size_t from = 0; from < s.kept.size(); from += TESTS_PLANNED_TOGETHER) {
            size_t n = std::min(TESTS_PLANNED_TOGETHER, s.kept.size() - from);
            const TestPlan* planned = given ? &given->tests[from] : nullptr;
            if (!planned) {
                plans.clear();
                plans.resize(n);
                plan_tests(&s.kept[from], n, plans.data());
                planned = plans.data();
            }
            warm_attributes(&s.kept[from], planned, n);
            for (size_t i = 0; i < n; ++i)
                parse_testcase<T>(self, s.kept[from + i], id, parents_below(parents, number), records, &planned[i]);
        }
        return records;
    }
    for (const auto& test : s.kept) {
        if constexpr (std::is_same_v<T, PyTree>) {
            if (via_self) {
                extend_with(records, core::py::call_method(self, core::py::intern("_parse_testcase"), test, id,
                                                           parents_below(parents, number)));
                continue;
            }
        }
        parse_testcase<T>(self, test, id, parents_below(parents, number), records);
    }
    return records;
}

// ---------------------------------------------------------------------------
// The job

nb::object results_of(nb::handle self) {
    return check(PyObject_GetAttr(self.ptr(), names().results.ptr()));
}

}  // namespace

void parse_job_info(nb::handle self, nb::handle document, nb::handle format) {
    nb::object root = root_of(document);
    std::vector<nb::object> suites = children_named(root, "suite");
    nb::dict meta = core::py::new_dict();
    meta["suite_name"] =
        suites.empty() ? nb::object(names().empty) : attr_or(suites.front(), names().name, names().empty);
    meta["result_id"] = self.attr("result_id");
    meta["result_format"] = format;
    meta["submitter"] = names().empty;
    meta["testbed"] = names().empty;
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
    meta["kyl_tree"] = names().empty;
    meta["exec_host"] = names().empty;
    reader::add_reader_fields(meta, self, reader::JobKey::after_archive_location);
    results_of(self)["meta"] = meta;
}

namespace {

// The node behind an lxml element, or null for any other object.
const XmlNode* lxml_node(nb::handle element) {
    // Only an element of lxml's own tree has a node behind it.
    PyObject* etree = PyImport_GetModule(core::py::text("lxml.etree").ptr());
    if (!etree) {
        if (PyErr_Occurred()) core::py::raise_current();
        return nullptr;
    }
    nb::object element_type = nb::steal(etree).attr("_Element");
    if (!PyType_Check(element_type.ptr()) ||
        !PyObject_TypeCheck(element.ptr(), reinterpret_cast<PyTypeObject*>(element_type.ptr())))
        return nullptr;
    return reinterpret_cast<const LxmlElement*>(element.ptr())->_c_node;
}

// The node behind an lxml element, when the element is one and its node
// matches what the element API says of it; else null.
const XmlNode* node_of(nb::handle element) {
    if (!lxml_node(element)) return nullptr;
    // A document type declaration may add attribute defaults: the element API knows them.
    if (!element.attr("getroottree")().attr("docinfo").attr("internalDTD").is_none()) return nullptr;
    const XmlNode* node = reinterpret_cast<const LxmlElement*>(element.ptr())->_c_node;
    nb::object tag = element.attr("tag");
    if (!node || node->type != XML_ELEMENT_NODE || node->ns != nullptr || !PyUnicode_Check(tag.ptr()) ||
        PyUnicode_CompareWithASCIIString(tag.ptr(), name_of(node)) != 0)
        return nullptr;
    return node;
}

template <class T>
void parse_scripts(nb::handle self, const std::vector<typename T::Node>& suites, nb::handle statistics,
                   const JobPlan* plan = nullptr) {
    nb::list scripts = core::py::new_list();
    results_of(self)["scripts"] = scripts;
    bool via_self = false;
    if constexpr (std::is_same_v<T, PyTree>) via_self = through_self(self);
    for (size_t k = 0; k < suites.size(); ++k) {
        const auto& suite = suites[k];
        nb::dict entry = core::py::new_dict();
        if constexpr (std::is_same_v<T, PyTree>) {
            if (via_self) {
                entry["meta"] = core::py::call_method(self, core::py::intern("_parse_script_info"), suite);
                entry["sections"] = core::py::call_method(self, core::py::intern("_parse_script"), suite);
                entry["summary"] = core::py::call_method(self, core::py::intern("_parse_script_summary"), statistics,
                                                         required<T>(suite, names().id, "id"));
                scripts.append(entry);
                continue;
            }
        }
        entry["meta"] = parse_script_info<T>(suite);
        if constexpr (std::is_same_v<T, NodeTree>)
            entry["sections"] = parse_script<T>(self, suite, plan ? &plan->suites[k] : nullptr);
        else
            entry["sections"] = parse_script<T>(self, suite);
        entry["summary"] = parse_script_summary(statistics, required<T>(suite, names().id, "id"));
        scripts.append(entry);
    }
}

}  // namespace

namespace {

// The task entries read from the nodes; false when the walk must start again
// through the element API.
bool parse_scripts_from_nodes(nb::handle self, const std::vector<const XmlNode*>& suites, nb::handle statistics,
                              const JobPlan* plan) {
    nb::object first_number = self.attr("_sequence_number");
    HeldCounter counter(self);
    try {
        // On the heap: the caller's thread may have a small stack.
        auto cache = std::make_unique<TextCache>();
        text_cache = cache.get();
        struct Reset {
            ~Reset() { text_cache = nullptr; }
        } reset;
        parse_scripts<NodeTree>(self, suites, statistics, plan);
    } catch (NeedsPython&) {
        counter.forget();
        self.attr("_sequence_number") = first_number;
        return false;
    } catch (...) {
        core::py::rethrow_after([&] { counter.hand_back(); });
    }
    counter.hand_back();
    return true;
}

}  // namespace

void parse_job(nb::handle self, nb::handle document) {
    parse_planned_job(self, document, nullptr);
}

void parse_planned_job(nb::handle self, nb::handle document, const JobPlan* plan) {
    nb::object root = root_of(document);
    const XmlNode* node = through_self(self) ? nullptr : node_of(root);
    if (node) {
        std::vector<const XmlNode*> suites;
        NodeTree::each_child(node, [&](const XmlNode* c) {
            if (NodeTree::is(c, "suite")) suites.push_back(c);
        });
        nb::object statistics = required_child(root, "statistics");
        if (plan && plan->root != node) plan = nullptr;
        if (parse_scripts_from_nodes(self, suites, statistics, plan)) return;
    }
    std::vector<nb::object> suites = children_named(root, "suite");
    nb::object statistics = required_child(root, "statistics");
    parse_scripts<PyTree>(self, suites, statistics);
}

namespace {

const XmlNode* skip_xinclude(const XmlNode* c) {
    while (c && (c->type == XML_XINCLUDE_START || c->type == XML_XINCLUDE_END)) c = c->next;
    return c;
}

const XmlNode* first_child_named(const XmlNode* element, const char* tag) {
    for (const XmlNode* c = element->children; c; c = c->next)
        if (NodeTree::is(c, tag)) return c;
    return nullptr;
}

// Without blank text nodes the parser drops a run of blanks only where markup
// follows it (or a carriage return, which then starts the next text), and
// never right after text; every markup there leaves a node (CDATA sections
// are kept as nodes for this). So an element whose text is one text node that
// starts with no blank and is followed by no other text has lost nothing of
// its text; any other text (a CDATA section, a comment or an element first,
// a leading blank, text in pieces) may have, and is not trusted.
bool text_intact(const XmlNode* element) {
    const XmlNode* c = skip_xinclude(element->children);
    if (!c) return true;
    if (c->type != XML_TEXT_NODE) return false;
    if (c->content) {
        switch (c->content[0]) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                return false;
        }
    }
    const XmlNode* next = skip_xinclude(c->next);
    return !next || (next->type != XML_TEXT_NODE && next->type != XML_CDATA_SECTION_NODE);
}

bool doc_intact(const Scan<NodeTree>& s) {
    return !s.doc || text_intact(s.doc);
}

// The plans of every test of every top-level suite, and whether every text
// the walk and the summaries read is intact: the `doc` of each test and of
// each child of a test, and the children of the total statistics.
bool plan_and_check(const XmlNode* root, JobPlan& job) {
    // A document type may declare which elements hold no text, and then the
    // parser drops blanks wherever it finds them there.
    if (root->doc && (root->doc->intSubset || root->doc->extSubset)) return false;
    job.root = root;
    for (const XmlNode* suite = root->children; suite; suite = suite->next) {
        if (!NodeTree::is(suite, "suite")) continue;
        SuitePlan& planned = job.suites.emplace_back();
        planned.scan = scan<NodeTree>(suite, "test");
        const std::vector<const XmlNode*>& tests = planned.scan.kept;
        planned.tests.resize(tests.size());
        for (size_t from = 0; from < tests.size(); from += TESTS_PLANNED_TOGETHER) {
            size_t n = std::min(TESTS_PLANNED_TOGETHER, tests.size() - from);
            plan_tests(&tests[from], n, &planned.tests[from]);
        }
        for (const TestPlan& test : planned.tests) {
            if (!doc_intact(test.test)) return false;
            for (const auto& [child, s] : test.children)
                if (!doc_intact(s)) return false;
        }
    }
    const XmlNode* statistics = first_child_named(root, "statistics");
    const XmlNode* total = statistics ? first_child_named(statistics, "total") : nullptr;
    if (total)
        for (const XmlNode* stat = total->children; stat; stat = stat->next)
            if (stat->type == XML_ELEMENT_NODE && !text_intact(stat)) return false;
    return true;
}

}  // namespace

std::shared_ptr<JobPlan> plan_job(nb::handle tree) {
    nb::object root = root_of(tree);
    const XmlNode* node = lxml_node(root);
    if (!node) return nullptr;
    return core::py::without_gil([node] {
        auto job = std::make_shared<JobPlan>();
        return plan_and_check(node, *job) ? job : nullptr;
    });
}

void parse_job_summary(nb::handle self, nb::handle document) {
    nb::object statistics = required_child(root_of(document), "statistics");
    results_of(self)["summary"] = through_self(self)
                                      ? core::py::call_method(self, core::py::intern("_parse_summary"), statistics)
                                      : nb::object(parse_summary(statistics));
}

void init_walk() {
    py_strptime = core::py::import_attr("datetime", "datetime").attr("strptime");
}

// The reader's own methods, on any element through the element API.
nb::dict parse_script_info(nb::handle element) {
    return parse_script_info<PyTree>(nb::borrow(element));
}
nb::list parse_script(nb::handle self, nb::handle element) {
    return parse_script<PyTree>(self, nb::borrow(element));
}
nb::list parse_testcase(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents) {
    nb::list out = core::py::new_list();
    parse_testcase<PyTree>(self, nb::borrow(element), parent, parents, out);
    return out;
}
nb::list parse_testsections(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents) {
    nb::list out = core::py::new_list();
    parse_testsections<PyTree>(self, nb::borrow(element), parent, parents, out);
    return out;
}
nb::dict parse_section(nb::handle self, nb::handle element, nb::handle parent, nb::handle section_type,
                       nb::handle parents) {
    nb::object e = nb::borrow(element);
    return parse_section<PyTree>(self, e, scan<PyTree>(e), parent, section_type, parents);
}
nb::dict parse_init_info(nb::handle element, nb::handle section_type) {
    nb::dict info = core::py::new_dict();
    nb::object e = nb::borrow(element);
    add_init_info<PyTree>(info, e, scan<PyTree>(e), section_type);
    return info;
}

}  // namespace vyrex::robot_reader
