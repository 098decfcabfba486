// The walk over a legacy XML results document; see walk.hpp.
#include "log/commands/parser/xml_reader/walk.hpp"

#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/common/xml_tree_types.hpp"

#include <string_view>

namespace vyrex::xml_reader {

namespace py = core::py;
using vyrex::xml::children;
using vyrex::xml::to_str;

namespace {

// Empty until set_module() is called. parse_result_id(), parse_script() and parse_step_info() look
// up Python modules through it.
core::Kept module;

// Gives the error Python raises for taking the first item of an empty list. It never returns,
// which first() depends on.
[[noreturn]] void index_error() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    py::raise_current();
}

// text.replace("{uri}", "")
std::string remove_ns(std::string_view text, const std::string& ns) {
    // Scans for `ns` from `pos` and copies only what lies between the matches. An empty `ns` would
    // match at the same place forever; the braces added by namespace_part() rule that out.
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t found = text.find(ns, pos);
        if (found == std::string_view::npos) break;
        out.append(text.substr(pos, found - pos));
        pos = found + ns.size();
    }
    out.append(text.substr(pos));
    return out;
}

// str.lower(), natively for ASCII text (where it is the same).
nb::object lower(nb::handle text) {
    // Only a str may be passed to the ASCII macro, hence the order of the tests. If the scan finds
    // no capital, the same object is returned and no Python call is made; all other text goes to
    // Python's own lower().
    if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr()));
        bool has_upper = false;
        for (Py_ssize_t i = 0; i < n && !has_upper; ++i) has_upper = s[i] >= 'A' && s[i] <= 'Z';
        if (!has_upper) return nb::borrow(text);
    }
    return text.attr("lower")();
}

}  // namespace

// "{uri}" of the reader's `x` prefix.
std::string namespace_part(nb::handle self) {
    nb::object uri = py::item(py::getattr(self, py::text("NS")), py::text("x"));
    return "{" + nb::cast<std::string>(nb::str(uri)) + "}";
}

// The run time "H:M:S" as seconds. The seconds may carry a fraction, and a
// leading minus sign negates the whole time (so "-0:30:00" stays negative).
nb::object process_runtime(nb::handle runtime) {
    // Anything that is not a string of three parts is returned unchanged, so "" for a missing
    // element and "12:30" both pass through without an error.
    if (!PyUnicode_Check(runtime.ptr())) return nb::borrow(runtime);
    nb::object parts = runtime.attr("split")(":");
    if (PyObject_Length(parts.ptr()) != 3) return nb::borrow(runtime);
    nb::object hours_text = parts[0];
    nb::object hours = py::to_int(hours_text);
    nb::object minutes = py::to_int(parts[1]);
    nb::object seconds;
    // An integer is preferred, and a ValueError, as for "07.25", switches to float; other errors
    // pass on. "0:01:07.25" gives 0 + 60 + 7.25 = 67.25.
    try {
        seconds = py::to_int(parts[2]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        seconds = py::to_float(parts[2]);
    }
    // Looks at the text, since "-0" as an integer shows no sign. Blanks are stripped first because
    // Python's int() accepts them around a number. For "-2:15:00" the hours turn to 2, the sum is
    // 7200 + 900 = 8100 and the result -8100.0.
    bool negative = nb::cast<std::string>(nb::str(hours_text.attr("strip")())).starts_with("-");
    if (negative) hours = py::negative(hours);
    nb::object total =
        py::add(py::add(py::multiply(hours, nb::int_(3600)), py::multiply(minutes, nb::int_(60))), seconds);
    if (negative) total = py::negative(total);
    return py::to_float(total);
}

// Returns the first run of six or more digits, such as "204518" from "run_204518.3", or the whole
// text if there is none.
nb::object parse_result_id(nb::handle text) {
    nb::object match = py::global(module, "re").attr("search")("\\d{6,}", text);
    if (match.is_none()) return nb::borrow(text);
    return match.attr("group")(0);
}

// Called once by the module init, before the reader class is defined.
void set_module(nb::handle m) {
    module = m;
}

namespace {

// Each record gets a list of its own.
nb::object copied(nb::handle parents) {
    // None passes through, so a missing parents argument is not turned into an empty list.
    if (parents.is_none()) return nb::none();
    nb::list out = py::new_list();
    for (nb::handle p : nb::iter(parents)) out.append(p);
    return out;
}

nb::list extended(nb::handle parents, nb::handle number) {
    // The given list is not changed. Callers extend the same parents once for each child, so
    // appending in place would pile up numbers.
    nb::list out = py::new_list();
    for (nb::handle p : nb::iter(parents)) out.append(p);
    out.append(number);
    return out;
}

}  // namespace

Walk::Walk(nb::handle reader, std::shared_ptr<const Document> d)
    : self(reader), holder(std::move(d)), doc(*holder), ns(namespace_part(reader)), via_self(through_self(reader)) {
    // Joins the namespace and the local name into "{uri}local" and keeps only the id, so later
    // tests compare integers. The plain tags and the attribute names carry no namespace.
    auto q = [&](const char* local) { return doc.name_id(ns + local); };
    testsuite = q("testsuite"), initinfo = q("initinfo"), name = q("name"), jobid = q("jobid");
    submitter = q("submitter"), user = q("user"), testbed = q("testbed"), runtime = q("runtime");
    starttime = q("starttime"), stoptime = q("stoptime"), kyl = q("kyl"), path = q("path"), host = q("host");
    jobexecution = q("jobexecution"), testscript = q("testscript"), taskid = q("taskid"), script = q("script");
    summary = q("summary"), commonSetup = q("commonSetup"), commonCleanup = q("commonCleanup");
    testcase = q("testcase"), subtest = q("subtest"), subSection = q("subSection"), result = q("result");
    id = q("id"), description = q("description"), logfile = q("logfile"), xref = q("xref"), file = q("file");
    line = q("line"), step = q("step");
    plain_step = doc.name_id("step");
    plain_subtest = doc.name_id("subtest");
    a_name = doc.name_id("name"), a_begin = doc.name_id("begin"), a_size = doc.name_id("size");
}

nb::object Walk::element(uint32_t node) const {
    // The Python element receives `holder` along with the node, so it shares ownership of the tree
    // and can outlive this walk.
    return vyrex::xml::wrap_element<VeltaTag>({holder, node});
}

// The first match's text when it is not empty, else `fallback`.
nb::object Walk::text(uint32_t start, std::initializer_list<uint32_t> steps, nb::handle fallback) {
    // Follows the steps down from `start`. If the first match has no text or an empty one, the
    // fallback is returned without trying another.
    uint32_t found = doc.find_first(start, steps.begin(), steps.size());
    if (found != npos) {
        auto t = doc.text(found);
        if (t && !t->empty()) return to_str(*t);
    }
    return nb::borrow(fallback);
}

nb::object Walk::local_name(uint32_t node) {
    return to_str(remove_ns(doc.tag(node), ns));
}

uint32_t Walk::first(uint32_t node, uint32_t tag) {
    uint32_t found = doc.first_child(node, tag);
    // Turns a missing required child into an exception, so that callers can use the result as a
    // node without a test.
    if (found == npos) index_error();
    return found;
}

std::pair<nb::object, nb::object> Walk::next_number() {
    // The count is kept by the reader and not by the walk. That keeps numbers running on when a
    // replaced step starts a walk of its own.
    nb::object number = reader::next_number(self);
    return {number, py::str(number)};
}

// --- job level ---

nb::object Walk::parse_summary(uint32_t el) {
    // Works for a suite and for a script alike, as both hold a summary child. It must be there, or
    // first() raises.
    uint32_t s = first(el, summary);
    nb::dict out = py::new_dict();
    nb::object total = nb::int_(0);
    for (uint32_t child : children(doc, s)) {
        std::string key = remove_ns(doc.tag(child), ns);
        // A total in the document is ignored and the sum of the counts is used.
        if (key == "total") continue;
        nb::object value = vyrex::xml::optional_str(doc.text(child));
        nb::object k = to_str(key);
        // Stored as a float and not added to the sum, as it does not count tasks.
        if (key == "success_rate") {
            py::set_item(out, k, py::to_float(value));
        } else {
            nb::object count = py::to_int(value);
            py::set_item(out, k, count);
            total = py::add(total, count);
        }
    }
    py::set_item(out, py::text("total_tasks"), total);
    // Skipped tasks are not applicable: counts of 12 passed, 3 failed and 5 skip give a total of
    // 20 and 15 applicable. The `skip` entry is required.
    py::set_item(out, py::text("applicable_tasks"), py::subtract(total, py::item(out, py::text("skip"))));
    return out;
}

nb::object Walk::parse_job_info(uint32_t root) {
    nb::dict meta = py::new_dict();
    nb::object suite_name = text(root, {testsuite, initinfo, name});
    meta["suite_name"] = suite_name;
    nb::object result_id = self.attr("result_id");
    // The reader's own result_id takes precedence, and the job id in the document is used only
    // when that one is empty or None.
    meta["result_id"] = py::truthy(result_id) ? result_id : parse_result_id(text(root, {testsuite, initinfo, jobid}));
    meta["result_format"] = "velta";
    meta["submitter"] = text(root, {testsuite, initinfo, submitter});
    meta["user"] = text(root, {testsuite, initinfo, user});
    meta["testbed"] = text(root, {testsuite, initinfo, testbed});
    meta["run_time"] = process_runtime(text(root, {testsuite, runtime}));
    meta["start_time"] = text(root, {testsuite, starttime});
    meta["stop_time"] = text(root, {testsuite, stoptime});
    meta["kyl_tree"] = text(root, {testsuite, initinfo, kyl, path});
    meta["exec_host"] = text(root, {testsuite, initinfo, host});
    // What remains comes from the reader and not from the document, so it is added last.
    reader::add_reader_fields(meta, self, reader::JobKey::after_archive_location);
    return meta;
}

nb::object Walk::parse_script_info(uint32_t el) {
    nb::dict info = py::new_dict();
    info["task_id"] = text(el, {initinfo, taskid});
    info["name"] = text(el, {initinfo, script, name});
    info["path"] = text(el, {initinfo, script, path});
    return info;
}

void Walk::parse_job(uint32_t root) {
    nb::list scripts = py::new_list();
    // Stored while still empty and filled in place, so scripts read before a failure remain in the
    // results.
    py::set_item(py::getattr(self, py::text("results")), py::text("scripts"), scripts);
    for (uint32_t suite : children(doc, root)) {
        if (!is(suite, testsuite)) continue;
        for (uint32_t execution : children(doc, suite)) {
            if (!is(execution, jobexecution)) continue;
            for (uint32_t el : children(doc, execution)) {
                if (!is(el, testscript)) continue;
                nb::dict entry = py::new_dict();
                // Each part is given as a Python method name and as a native lambda for the same
                // element. Both have to yield the same kind of value, since the entry does not
                // tell them apart.
                entry["meta"] = call_step("_parse_script_info", el, [&] { return parse_script_info(el); });
                entry["sections"] = call_step("_parse_script", el, [&] { return parse_script(el); });
                entry["summary"] = call_step("_parse_summary", el, [&] { return parse_summary(el); });
                scripts.append(entry);
            }
        }
    }
}

// --- sections ---

nb::list Walk::parse_script(uint32_t el) {
    nb::dict rec = py::new_dict();
    rec["start_time"] = text(el, {starttime});
    rec["stop_time"] = text(el, {stoptime});
    rec["run_time"] = process_runtime(text(el, {runtime}));
    nb::object section_name = text(el, {initinfo, script, name});
    rec["section_name"] = section_name;
    // Falls back to the script's name when the task id is missing or empty.
    rec["section_id"] = text(el, {initinfo, taskid}, section_name);
    rec["section_type"] = "testscript";
    rec["log_file"] = text(el, {initinfo, logfile});
    rec["log_start"] = zero;
    rec["log_size"] = minus_one;
    rec["result"] = empty;
    rec["description"] = text(el, {initinfo, description});
    rec["parent_id"] = nb::none();
    rec["parents"] = py::new_list();
    rec["source_file"] =
        py::global(module, "os").attr("path").attr("join")(text(el, {initinfo, script, path}), section_name);
    rec["source_line"] = zero;
    // Taken before any child is read, so the script's number is lower than those of its sections.
    auto [number, sid] = next_number();
    rec["sequence_number"] = number;
    rec["steps"] = empty;
    rec["id"] = sid;

    nb::list out = py::new_list();
    out.append(rec);
    nb::list no_parents = py::new_list();
    // Every child section needs a list of its own, because parse_section() puts the list it
    // receives into the record.
    auto parents = [&] { return extended(no_parents, number); };
    auto extend = [&](nb::handle list) {
        for (nb::handle r : nb::iter(list)) out.append(r);
    };
    uint32_t setup = doc.first_child(el, commonSetup);
    auto common_section = [&](uint32_t node, const char* type) {
        // The lists and strings are made before the call so that the lambda and the Python
        // arguments use the same objects. The arguments after the lambda follow the Python
        // signature: section_type, parent, parents.
        nb::object section_type = py::text(type), list_parents = parents();
        extend(call_step(
            "_parse_common_section", node, [&] { return parse_common_section(node, section_type, sid, list_parents); },
            section_type, sid, list_parents));
    };
    // Setup is handled before the test cases and cleanup after them, regardless of their place in
    // the document. Both are optional, and only the first of each is read.
    if (setup != npos) common_section(setup, "commonSetup");
    for (uint32_t child : children(doc, el)) {
        if (!is(child, testcase)) continue;
        nb::object list_parents = parents();
        extend(call_step(
            "_parse_testcase", child, [&] { return parse_testcase(child, sid, list_parents); }, sid, list_parents));
    }
    uint32_t cleanup = doc.first_child(el, commonCleanup);
    if (cleanup != npos) common_section(cleanup, "commonCleanup");
    return out;
}

nb::object Walk::section_step(uint32_t el, bool with_initinfo, nb::handle parent, nb::handle section_type,
                              nb::handle parents) {
    // The flag has to be turned into a Python bool for the method call, while the lambda uses it
    // directly. All section records below the script pass through here, so a replaced
    // `_parse_section` sees each of them.
    return call_step(
        "_parse_section", el, [&] { return parse_section(el, with_initinfo, parent, section_type, parents); },
        nb::bool_(with_initinfo), parent, section_type, parents);
}

nb::list Walk::parse_common_section(uint32_t el, nb::handle section_type, nb::handle parent, nb::handle parents) {
    // Held as a general object and read through item lookups, because a replaced step may supply
    // it. It has to offer section_id, id, sequence_number and parents.
    nb::object rec = section_step(el, false, parent, section_type, parents);
    // An empty id is replaced by the section type, so the record is listed as "commonSetup" or
    // "commonCleanup".
    if (!py::truthy(py::item(rec, py::text("section_id")))) py::set_item(rec, py::text("section_id"), section_type);
    nb::list out = py::new_list();
    out.append(rec);
    nb::object own_id = py::item(rec, py::text("id"));
    nb::object number = py::item(rec, py::text("sequence_number"));
    nb::object rec_parents = py::item(rec, py::text("parents"));
    for (uint32_t child : children(doc, el))
        if (is(child, subSection))
            out.append(section_step(child, false, own_id, py::text("subsection"), extended(rec_parents, number)));
    return out;
}

nb::object Walk::testsections_step(uint32_t el, nb::handle parent, nb::handle parents) {
    return call_step(
        "_parse_testsections", el, [&] { return parse_testsections(el, parent, parents); }, parent, parents);
}

nb::list Walk::parse_testcase(uint32_t el, nb::handle parent, nb::handle parents) {
    // `true` makes parse_section() take the details from the initinfo child, which a test case
    // must have.
    nb::object rec = section_step(el, true, parent, py::text("testcase"), parents);
    nb::list out = py::new_list();
    out.append(rec);
    // Read back from the record and not from the counter, so children refer to whatever id a
    // replaced step chose.
    nb::object own_id = py::item(rec, py::text("id"));
    nb::object number = py::item(rec, py::text("sequence_number"));
    nb::object rec_parents = py::item(rec, py::text("parents"));
    for (uint32_t child : children(doc, el)) {
        if (!is(child, subtest)) continue;
        nb::object sub_parents = extended(rec_parents, number);
        nb::object records = call_step(
            "_parse_subtest", child, [&] { return parse_subtest(child, own_id, sub_parents); }, own_id, sub_parents);
        for (nb::handle r : nb::iter(records)) out.append(r);
    }
    // Runs after the loop, so the test sections come behind all subtests, whatever their order in
    // the document.
    for (nb::handle r : nb::iter(testsections_step(el, own_id, extended(rec_parents, number)))) out.append(r);
    return out;
}

nb::list Walk::parse_subtest(uint32_t el, nb::handle parent, nb::handle parents) {
    // Like a test case, a subtest must have an initinfo child. Below it only test sections are
    // looked for.
    nb::object rec = section_step(el, true, parent, py::text("subtest"), parents);
    nb::list out = py::new_list();
    out.append(rec);
    nb::object rec_parents = py::item(rec, py::text("parents"));
    nb::object own_id = py::item(rec, py::text("id"));
    nb::object number = py::item(rec, py::text("sequence_number"));
    for (nb::handle r : nb::iter(testsections_step(el, own_id, extended(rec_parents, number)))) out.append(r);
    return out;
}

// Test sections have no fixed tag: any child with a `result` of its own.
nb::list Walk::parse_testsections(uint32_t el, nb::handle parent, nb::handle parents) {
    nb::list out = py::new_list();
    for (uint32_t child : children(doc, el)) {
        // Has to come before the result test, which a subtest may pass as well; it would then be
        // recorded a second time as a test section.
        if (is_subtest(child)) continue;
        if (doc.first_child(child, result) == npos) continue;
        // The siblings share one `parents` argument, so each is handed a copy.
        out.append(section_step(child, false, parent, py::text("testsection"), copied(parents)));
    }
    return out;
}

nb::dict Walk::parse_section(uint32_t el, bool with_initinfo, nb::handle parent, nb::handle section_type,
                             nb::handle parents) {
    nb::dict rec = py::new_dict();
    rec["parent_id"] = parent;
    rec["result"] = lower(text(el, {result}));
    rec["start_time"] = text(el, {starttime});
    rec["stop_time"] = text(el, {stoptime});
    rec["run_time"] = process_runtime(text(el, {runtime}));
    rec["parents"] = parents;
    // Times and result belong to `el`, the descriptive fields and the steps to `info`. The lookup
    // comes before next_number(), so a missing initinfo does not use up a number.
    uint32_t info = with_initinfo ? first(el, initinfo) : el;
    auto [number, sid] = next_number();
    rec["sequence_number"] = number;
    rec["id"] = sid;
    nb::object init =
        call_step("_parse_init_info", info, [&] { return parse_init_info(info, section_type); }, section_type);
    // Adds the details to the record, overwriting equal keys. A failure leaves a Python error set,
    // which is passed on as a C++ exception.
    if (PyDict_Update(rec.ptr(), init.ptr()) < 0) py::raise_current();
    nb::list steps = py::new_list();
    for (uint32_t child : children(doc, info))
        if (is_step(child)) step_info_step(child, steps);
    // With no steps the record holds "" and not an empty list.
    rec["steps"] = nb::len(steps) ? nb::object(steps) : empty;
    return rec;
}

nb::dict Walk::parse_init_info(uint32_t el, nb::handle section_type) {
    nb::dict info = py::new_dict();
    nb::object section_name = text(el, {name});
    // The tag without its namespace names a section that has no name text, as can happen with test
    // sections, whose tag is free.
    if (!py::truthy(section_name)) section_name = local_name(el);
    info["section_name"] = section_name;
    uint32_t id_child = doc.first_child(el, id);
    // The id comes from the child's `name` attribute and not from its text; without child or
    // attribute, the section name is used.
    auto id_name = id_child == npos ? std::nullopt : doc.attr(id_child, a_name);
    info["section_id"] = id_name ? nb::object(to_str(*id_name)) : section_name;
    info["section_type"] = section_type;
    info["description"] = text(el, {description});
    info["log_file"] = text(el, {logfile});
    // Both this child and xref below must exist, although the fields read from them have defaults.
    // A section without them raises IndexError.
    uint32_t log = first(el, logfile);
    auto begin = doc.attr(log, a_begin);
    auto size = doc.attr(log, a_size);
    // Present attributes stay strings, while the defaults are integers, so readers of the record
    // meet both types.
    info["log_start"] = begin ? nb::object(to_str(*begin)) : zero;
    info["log_size"] = size ? nb::object(to_str(*size)) : minus_one;
    uint32_t ref = first(el, xref);
    info["source_file"] = text(ref, {file});
    info["source_line"] = text(ref, {line}, zero);
    return info;
}

// A step's record keeps what was read before a failure; the failure itself
// is dropped, and its nested steps follow it in `out`. Each level of nesting
// counts as a call: a document nested past the recursion limit raises
// RecursionError instead of running out of stack.
void Walk::parse_step_info(uint32_t el, nb::list out) {
    // Stands outside the try block on purpose: RecursionError derives from Exception, so the catch
    // below would drop it. The nested calls at the end are outside as well, which lets it travel
    // all the way up.
    py::RecursionGuard guard(" while reading nested steps");
    nb::dict rec = py::new_dict();
    try {
        // Everything is read before anything is stored, so a bad run time leaves the record
        // without any of these six fields. The record is still appended.
        nb::object step_id = text(el, {id}), step_name = text(el, {name}), start = text(el, {starttime}),
                   stop = text(el, {stoptime}), run_time = process_runtime(text(el, {runtime})),
                   step_result = lower(text(el, {result}));
        rec["step_id"] = step_id;
        rec["step_name"] = step_name;
        rec["start_time"] = start;
        rec["stop_time"] = stop;
        rec["run_time"] = run_time;
        rec["result"] = step_result;
        rec["log_file"] = text(el, {logfile});
        uint32_t log = doc.first_child(el, logfile);
        // The fields depend on each other: without a logfile child there are no log positions, and
        // without an xref child below it neither source nor id.
        if (log != npos) {
            auto begin = doc.attr(log, a_begin);
            auto size = doc.attr(log, a_size);
            rec["log_start"] = begin ? nb::object(to_str(*begin)) : zero;
            rec["log_size"] = size ? nb::object(to_str(*size)) : minus_one;
            uint32_t ref = doc.first_child(el, xref);
            if (ref != npos) {
                rec["source_file"] = text(ref, {file});
                rec["source_line"] = text(ref, {line}, zero);
                rec["id"] = py::str(py::global(module, "uuid").attr("uuid4")());
            }
        }
    } catch (nb::python_error& e) {
        // Lets KeyboardInterrupt and SystemExit through, which are not subclasses of Exception.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Appended before the children are visited, so a step comes ahead of its nested steps and
    // these come ahead of its next sibling.
    out.append(rec);
    for (uint32_t child : children(doc, el))
        if (is_step(child)) step_info_step(child, out);
}

void Walk::step_info_step(uint32_t el, nb::list out) {
    // `out` is passed by value but refers to the same Python list, so the native path appends
    // straight into the caller's list at any depth.
    if (!via_self) return parse_step_info(el, out);
    // A Python method returns its records instead of filling `out`, so they are copied over. The
    // returned list already includes nested steps, so nothing more is read for this element.
    nb::object records = call_step("_parse_step_info", el, [] { return nb::object(); });
    for (nb::handle s : nb::iter(records)) out.append(s);
}

}  // namespace vyrex::xml_reader
