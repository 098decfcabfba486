// The walk over an xUnit document: one `TestSuite` (with its `TestResult`
// from the replay) per suite, one `TestCase` per case.
#include "log/commands/parser/xunit_reader/walk.hpp"

#include "log/commands/parser/xunit_reader/model.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"

#include <string>
#include <unordered_map>

namespace vyrex::xunit_reader {
namespace {

using vyrex::xml::children;
using vyrex::xml::Document;
using vyrex::xml::npos;

// A `time` attribute that is empty or blank means no time.
bool blank(std::string_view text) {
    // Tested first because front() needs at least one character.
    if (text.empty()) return true;
    char c = text.front();
    // A first character that can begin a number settles it without making a Python string. Other
    // starts go through strip: two spaces leave length 0 and count as blank, while " 5" leaves "5"
    // and does not.
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return false;
    nb::object stripped = py::call_method(vyrex::xml::to_str(text), names().strip);
    return PyUnicode_GET_LENGTH(stripped.ptr()) == 0;
}

// One reading of one document. It holds two parallel readings: the parse_ methods build Python
// objects from the reader's classes, the read_ methods fill plain structs. Both must raise the
// same errors in the same order, so a change to one usually needs its twin changed too.
struct Walk {
    // Borrowed, not owned: the caller keeps the reader alive for as long as the Walk exists.
    nb::handle self;
    // Declared before doc, which refers to what it points at: members are initialised in
    // declaration order.
    std::shared_ptr<const Document> holder;
    const Document& doc;
    uint32_t t_testsuites, t_testsuite, t_testcase, t_properties, t_property, t_system_out, t_system_err, t_failure,
        t_error, t_skipped;
    uint32_t a_name, a_package, a_timestamp, a_time, a_classname, a_type, a_message, a_value;
    // A subclass replaces a step: the steps call each other through the reader.
    bool via_self;
    // Equal time texts give equal durations; most cases share a handful.
    std::unordered_map<std::string, nb::object> times;

    // The element and attribute names are turned into ids once here, so the loops compare integers
    // instead of texts. doc is bound through the member holder, since the parameter d has been
    // moved from by then.
    Walk(nb::handle reader, std::shared_ptr<const Document> d)
        : self(reader), holder(std::move(d)), doc(*holder), via_self(through_self(reader)) {
        t_testsuites = doc.name_id("testsuites");
        t_testsuite = doc.name_id("testsuite");
        t_testcase = doc.name_id("testcase");
        t_properties = doc.name_id("properties");
        t_property = doc.name_id("property");
        t_system_out = doc.name_id("system-out");
        t_system_err = doc.name_id("system-err");
        t_failure = doc.name_id("failure");
        t_error = doc.name_id("error");
        t_skipped = doc.name_id("skipped");
        a_name = doc.name_id("name");
        a_package = doc.name_id("package");
        a_timestamp = doc.name_id("timestamp");
        a_time = doc.name_id("time");
        a_classname = doc.name_id("classname");
        a_type = doc.name_id("type");
        a_message = doc.name_id("message");
        a_value = doc.name_id("value");
    }

    // An id of npos matches no node, not even one whose own tag is npos.
    bool is(uint32_t node, uint32_t tag) const { return tag != npos && doc.nodes[node].tag == tag; }

    nb::object attr(uint32_t node, uint32_t name) { return text_or_none(doc.attr(node, name)); }

    // el.attrib[key]: a missing attribute is a KeyError naming it.
    nb::object required(uint32_t node, uint32_t name, const char* key) {
        auto value = doc.attr(node, name);
        if (!value) {
            PyErr_SetObject(PyExc_KeyError, py::text(key).ptr());
            py::raise_current();
        }
        // Reached only with a value present, as raise_current() leaves by exception.
        return vyrex::xml::to_str(*value);
    }

    nb::object time_of(uint32_t node) {
        auto text = doc.attr(node, a_time);
        if (!text || blank(*text)) return nb::none();
        // The key is the exact text, so "1.5" and "1.50" are converted separately. Absent and
        // blank times have returned before this and take no entry.
        std::string key(*text);
        auto it = times.find(key);
        if (it != times.end()) return it->second;
        // Converted before it is stored, so a text that raises leaves nothing in the map.
        nb::object value = time_of_text(*text);
        times.emplace(std::move(key), value);
        return value;
    }

    // Neighbouring cases mostly share their class name: one text for a run of them.
    std::string last_class;
    nb::object last_class_text;
    nb::object class_name(std::string_view text) {
        // The validity test covers the first call: last_class starts out empty, so an empty text
        // would otherwise match it and return an object that was never made. Class names A, A, B,
        // A make three strings, as only the latest is remembered.
        if (!last_class_text.is_valid() || text != last_class) {
            last_class.assign(text);
            last_class_text = vyrex::xml::to_str(text);
        }
        return last_class_text;
    }

    // The node must have text, because the optional is dereferenced unchecked; callers test
    // nonempty(doc.text(node)) first.
    nb::object stripped_text(uint32_t node) {
        return py::call_method(vyrex::xml::to_str(*doc.text(node)), names().strip);
    }

    // The wrapper shares ownership of the document through holder, so Python code may keep the
    // element after this Walk is gone.
    nb::object element(uint32_t node) const { return vyrex::xml::wrap_element<XunitTag>({holder, node}); }

    // Only the route through the reader needs a wrapped element; the direct call works on the node
    // number and skips both the wrapper and the method lookup.
    nb::object testsuite_step(uint32_t el) {
        return via_self ? py::call_method(self, names().parse_testsuite, element(el)) : parse_testsuite(el);
    }

    nb::list parse_root(uint32_t root) {
        nb::list suites = py::new_list();
        if (is(root, t_testsuites)) {
            // No child is skipped by tag: parse_testsuite raises AssertionError for one that is
            // not a testsuite.
            for (uint32_t child : children(doc, root)) suites.append(testsuite_step(child));
        } else {
            // A root with some other tag also comes here and is refused by the same assertion.
            suites.append(testsuite_step(root));
        }
        return suites;
    }

    nb::object parse_testsuite(uint32_t el) {
        const Names& n = names();
        if (!is(el, t_testsuite)) {
            PyErr_SetNone(PyExc_AssertionError);
            py::raise_current();
        }
        nb::object ts = py::call(py::getattr(self, n.TS_CLASS));
        // Set before the children are read, because a case without a class name takes the suite's
        // name.
        py::setattr(ts, n.name, attr(el, a_name));
        py::setattr(ts, n.package, attr(el, a_package));
        auto timestamp = doc.attr(el, a_timestamp);
        // An empty timestamp becomes None, unlike name and package, which go through attr()
        // without that test.
        py::setattr(ts, n.timestamp, nonempty(timestamp) ? text_or_none(timestamp) : nb::none());
        for (uint32_t child : children(doc, el)) {
            if (is(child, t_testcase)) {
                if (via_self)
                    py::call_method(self, n.parse_testcase, element(child), ts);
                else
                    parse_testcase(child, ts);
            }
            if (is(child, t_properties)) {
                if (via_self)
                    py::call_method(self, n.parse_properties, element(child), ts);
                else
                    parse_properties(child, ts);
            }
            // With several such elements the last one that has text wins. Text of blanks alone
            // passes the test and is stored as an empty string.
            if (is(child, t_system_out) && nonempty(doc.text(child))) py::setattr(ts, n.stdout_, stripped_text(child));
            if (is(child, t_system_err) && nonempty(doc.text(child))) py::setattr(ts, n.stderr_, stripped_text(child));
        }
        nb::object tr = py::call(py::getattr(self, n.TR_CLASS));
        // Has to follow the loop, since the replay works from the cases added there.
        py::call_method(ts, n.get_tr, tr);
        // Set after the replay, so the suite's own time attribute has the last word, even when it
        // gives None.
        py::setattr(tr, n.time, time_of(el));
        return nb::make_tuple(ts, tr);
    }

    void parse_testcase(uint32_t el, nb::handle ts) {
        const Names& n = names();
        auto given = doc.attr(el, a_classname);
        nb::object classname = nonempty(given) ? class_name(*given) : py::getattr(ts, n.name);
        nb::object tc_class = py::getattr(self, n.TC_CLASS);
        // Made as a success first; a missing name raises KeyError here, before the time is looked
        // at.
        nb::object tc = py::call(tc_class, classname, required(el, a_name, "name"));
        auto own_text = doc.text(el);
        nb::object trace = nonempty(own_text) ? text_or_none(own_text) : nb::none();
        seed(tc, n.success, nb::none(), nb::none(), trace);
        nb::object time = time_of(el);
        py::setattr(tc, n.time, time);

        // A failure, error or skip replaces the case; its message and text carry
        // over to a later one that lacks them.
        nb::object message = nb::none(), text = nb::none();
        // For example, a failure with message "m" and text "t" followed by a bare error ends as an
        // error case with "m" and "t". The type is not carried over: each child gives its own or
        // None.
        for (uint32_t child : children(doc, el)) {
            nb::handle word;
            if (is(child, t_failure))
                word = n.fail;
            else if (is(child, t_error))
                word = n.error;
            else if (is(child, t_skipped))
                word = n.skip;
            // word stays invalid for children that are not an outcome, which leave the current
            // case in place.
            if (word.is_valid()) {
                tc = py::call(py::getattr(self, n.TC_CLASS), classname, required(el, a_name, "name"));
                nb::object type = attr(child, a_type);
                auto child_message = doc.attr(child, a_message);
                if (nonempty(child_message)) message = vyrex::xml::to_str(*child_message);
                auto child_text = doc.text(child);
                if (nonempty(child_text)) text = vyrex::xml::to_str(*child_text);
                seed(tc, word, type, message, text);
                py::setattr(tc, n.time, time);
            }
            // Goes to the case object current at this point, so output after a failure lands on
            // the replacement.
            if (is(child, t_system_out) && nonempty(doc.text(child))) py::setattr(tc, n.stdout_, stripped_text(child));
            if (is(child, t_system_err) && nonempty(doc.text(child))) py::setattr(tc, n.stderr_, stripped_text(child));
        }
        // Added once, after the loop, so the suite receives only the final object.
        py::call_method(ts, n.addTest, tc);
    }

    // --- the same reading into plain data ---

    std::vector<SuiteData> read_root(uint32_t root) {
        std::vector<SuiteData> suites;
        if (is(root, t_testsuites)) {
            for (uint32_t child : children(doc, root)) suites.push_back(read_suite(child));
        } else {
            suites.push_back(read_suite(root));
        }
        return suites;
    }

    // Twin of parse_testsuite. Package and captured output are left out because SuiteData has no
    // place for them.
    SuiteData read_suite(uint32_t el) {
        const Names& n = names();
        if (!is(el, t_testsuite)) {
            PyErr_SetNone(PyExc_AssertionError);
            py::raise_current();
        }
        SuiteData suite;
        suite.name = attr(el, a_name);
        auto timestamp = doc.attr(el, a_timestamp);
        suite.timestamp = nonempty(timestamp) ? text_or_none(timestamp) : nb::none();
        suite.properties = py::new_dict();
        for (uint32_t child : children(doc, el)) {
            // Cases and properties are read in one loop so that the first error in document order
            // is the one raised.
            if (is(child, t_testcase)) suite.cases.push_back(read_case(child));
            if (is(child, t_properties)) read_properties(child, suite.properties);
        }
        // Comparing pointers is enough, as read_case assigns these very objects. Results fail,
        // skip, success, fail give failures 2, skipped 1 and errors 0; successes are not counted.
        for (const CaseData& c : suite.cases) {
            if (c.result.ptr() == n.error.ptr())
                ++suite.errors;
            else if (c.result.ptr() == n.fail.ptr())
                ++suite.failures;
            else if (c.result.ptr() == n.skip.ptr())
                ++suite.skipped;
        }
        // Read after the children, as in parse_testsuite, so an error in a case comes before one
        // in the suite's time.
        suite.time = time_of(el);
        return suite;
    }

    // A failure, error or skip child decides the outcome; the last one wins.
    CaseData read_case(uint32_t el) {
        const Names& n = names();
        CaseData c;
        // Name before time, the order parse_testcase has.
        c.methodname = required(el, a_name, "name");
        // An unowned handle: it relies on names() keeping the word alive.
        c.result = n.success;
        c.time = time_of(el);
        // No early exit, since a later child overrides: a failure followed by a skipped gives
        // skip.
        for (uint32_t child : children(doc, el)) {
            if (is(child, t_failure))
                c.result = n.fail;
            else if (is(child, t_error))
                c.result = n.error;
            else if (is(child, t_skipped))
                c.result = n.skip;
        }
        return c;
    }

    void read_properties(uint32_t el, nb::handle properties) {
        for (uint32_t child : children(doc, el)) {
            if (!is(child, t_property)) continue;
            nb::object name = required(child, a_name, "name");
            // A repeated name raises instead of overwriting, also across several properties
            // elements, which share the suite's dict. The test precedes the reading of the value,
            // so a repeat without a value is an AssertionError, not a KeyError.
            if (py::contains(properties, name)) {
                PyErr_SetNone(PyExc_AssertionError);
                py::raise_current();
            }
            py::set_item(properties, name, required(child, a_value, "value"));
        }
    }

    void parse_properties(uint32_t el, nb::handle ts) {
        for (uint32_t child : children(doc, el)) {
            if (!is(child, t_property)) continue;
            // Fetched per property, so an element without any never touches the suite's attribute.
            nb::object properties = py::getattr(ts, names().properties);
            nb::object name = required(child, a_name, "name");
            if (py::contains(properties, name)) {
                PyErr_SetNone(PyExc_AssertionError);
                py::raise_current();
            }
            nb::object value = required(child, a_value, "value");
            if (PyObject_SetItem(properties.ptr(), name.ptr(), value.ptr()) < 0) py::raise_current();
        }
    }
};

}  // namespace

// Each of these entry points makes a Walk of its own, so the cached times and class name last for
// one call.
nb::list parse_root(nb::handle self, const Ref& root) {
    return Walk(self, root.doc).parse_root(root.node);
}
nb::object parse_testsuite(nb::handle self, const Ref& el) {
    return Walk(self, el.doc).parse_testsuite(el.node);
}
void parse_testcase(nb::handle self, const Ref& el, nb::handle ts) {
    Walk(self, el.doc).parse_testcase(el.node, ts);
}
void parse_properties(nb::handle self, const Ref& el, nb::handle ts) {
    Walk(self, el.doc).parse_properties(el.node, ts);
}
nb::object time_of_text(std::string_view text) {
    // Repeats the test time_of has made, for callers that come here directly.
    if (blank(text)) return nb::none();
    return to_timedelta(vyrex::xml::to_str(text));
}
std::vector<SuiteData> read_root(nb::handle self, const Ref& root) {
    return Walk(self, root.doc).read_root(root.node);
}

}  // namespace vyrex::xunit_reader
