// vyrex.log.commands.parser.xml_reader: the reader of legacy XML results
// (ResultsDetails.xml), a document in one fixed namespace.
//
// `parse()` loads the document in a thread pool of its own (the parse runs
// with the GIL released), then, on the loop thread, stores the job
// information, the job summary and one task entry per test script with its
// section records in pre-order, and ends in the base reader's `parse()`.
#include "log/commands/parser/reader_base.hpp"
#include "core/aio.hpp"
#include "core/pyclass.hpp"
#include "core/py.hpp"

#include "pyops.hpp"
#include "xml_tree.hpp"
#include "xml_tree_types.hpp"

#include <string>
#include <vector>

namespace {

namespace py = vyrex::xml::py;
using vyrex::xml::children;
using vyrex::xml::Document;
using vyrex::xml::npos;
using vyrex::xml::Ref;
using vyrex::xml::to_str;

// An empty type that serves only as a template argument. resolve, wrap_document and
// bind_tree_types have to be given the same tag, so that the elements this module hands out are of
// the types it can resolve again.
struct VeltaTag {};

constexpr const char *legacy_namespace = "http://www.velta.com/xml/schema/ovreport";

nb::handle module;
// Set by define_reader() and read by parse() for its super() call. A plain handle owns nothing, so
// define_reader() releases the class's reference into it instead of letting it drop.
nb::handle VeltaXMLResultParser;  // module lifetime

// Serves the Python modules that the module init stores as attributes, so no caller may run before
// that init has set `module`.
nb::object global(const char *name) { return core::global(module, name); }

// Raises what Python raises for indexing an empty list. first() relies on this never returning,
// because it would otherwise hand npos on as a node.
[[noreturn]] void index_error() {
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  py::fail();
}

// "{uri}" of the reader's `x` prefix.
std::string namespace_part(nb::handle self) {
  // NS is read from the reader and not from the constant above, so a subclass with another `x`
  // entry changes the tags the walk looks for.
  nb::object uri = py::item(py::getattr(self, nb::str("NS")), nb::str("x"));
  return "{" + nb::cast<std::string>(nb::str(uri)) + "}";
}

// text.replace("{uri}", "")
std::string remove_ns(std::string_view text, const std::string &ns) {
  // Copies the stretches between matches and skips the matches. `ns` must not be empty, or `pos`
  // would stop advancing; namespace_part() gives at least "{}". With ns "{u}", "{u}step" becomes
  // "step", and a text without a match comes back whole.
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
  // The type check has to come first, since the ASCII macro may only be used on a str. ASCII text
  // is stored one byte per character, so the bytes can be scanned directly, and text without
  // capitals is returned as the same object.
  if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text.ptr()));
    bool has_upper = false;
    for (Py_ssize_t i = 0; i < n && !has_upper; ++i) has_upper = s[i] >= 'A' && s[i] <= 'Z';
    if (!has_upper) return nb::borrow(text);
  }
  return text.attr("lower")();
}

// The run time "H:M:S" as seconds. The seconds may carry a fraction, and a
// leading minus sign negates the whole time (so "-0:30:00" stays negative).
nb::object process_runtime(nb::handle runtime) {
  // A value that is not a string, or that does not split into exactly three parts, is handed back
  // unchanged. A missing runtime element therefore stays "", which splits into one part.
  if (!PyUnicode_Check(runtime.ptr())) return nb::borrow(runtime);
  nb::object parts = runtime.attr("split")(":");
  if (PyObject_Length(parts.ptr()) != 3) return nb::borrow(runtime);
  nb::object hours_text = parts[0];
  nb::object hours = py::to_int(hours_text);
  nb::object minutes = py::to_int(parts[1]);
  nb::object seconds;
  // Seconds are tried as an integer first, and only a ValueError, as for "03.5", leads to the
  // float reading: "1:02:03.5" gives 3600 + 120 + 3.5 = 3723.5. Hours and minutes have no second
  // try, so a fraction there raises.
  try {
    seconds = py::to_int(parts[2]);
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_ValueError)) throw;
    seconds = py::to_float(parts[2]);
  }
  // The sign is taken from the text because the integer of "-0" has lost it. The hours are made
  // positive before adding, so that all three parts count in the same direction: "-1:30:00" gives
  // 3600 + 1800 = 5400 and then -5400.0.
  bool negative = nb::cast<std::string>(nb::str(hours_text.attr("strip")())).starts_with("-");
  if (negative) hours = py::neg(hours);
  nb::object total = py::add(py::add(py::mul(hours, nb::int_(3600)), py::mul(minutes, nb::int_(60))), seconds);
  if (negative) total = py::neg(total);
  return py::to_float(total);
}

// Picks the first run of at least six digits, in full: "job-1234567-a" gives "1234567". A text
// with no such run, such as "run-123", is returned as it is.
nb::object parse_result_id(nb::handle text) {
  nb::object match = global("re").attr("search")("\\d{6,}", text);
  if (match.is_none()) return nb::borrow(text);
  return match.attr("group")(0);
}

// Keeps one document together with the ids of the tags it looks for, so that testing a node
// compares integers instead of strings. Each section record draws its number from the reader
// before its children are read, which is why a parent's number is lower than those of its
// descendants.
struct Walk {
  nb::handle self;
  // Shares ownership of the tree, which keeps `doc`, a plain reference into it, valid as long as
  // the walk exists. Members are initialised in declaration order, so `holder` has to stay ahead
  // of `doc`.
  std::shared_ptr<const Document> holder;
  const Document &doc;
  std::string ns;
  // legacy-namespace tag ids
  uint32_t testsuite, initinfo, name, jobid, submitter, user, testbed, runtime, starttime, stoptime, kyl, path, host,
      jobexecution, testscript, taskid, script, summary, commonSetup, commonCleanup, testcase, subtest, subSection,
      result, id, description, logfile, xref, file, line, step;
  uint32_t plain_step, plain_subtest;  // the same local names without a namespace
  uint32_t a_name, a_begin, a_size;
  // Defaults that many records share. They are immutable Python values, so one object can stand in
  // all of them, unlike the `parents` lists.
  nb::object empty = nb::str(""), zero = nb::int_(0), minus_one = nb::int_(-1);

  Walk(nb::handle reader, std::shared_ptr<const Document> d)
      : self(reader), holder(std::move(d)), doc(*holder), ns(namespace_part(reader)) {
    // Tags are looked up in their full "{uri}local" form, so `ns` must be set before this body
    // runs. Attribute names and the two plain tags are looked up without the prefix.
    auto q = [&](const char *local) { return doc.name_id(ns + local); };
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

  // The npos test makes an id that was not found match no node at all, whatever the node's tag
  // holds.
  bool is(uint32_t node, uint32_t tag) const { return tag != npos && doc.nodes[node].tag == tag; }
  bool is_step(uint32_t node) const { return is(node, step) || is(node, plain_step); }
  bool is_subtest(uint32_t node) const { return is(node, subtest) || is(node, plain_subtest); }

  // The first match's text when it is not empty, else `fallback`.
  nb::object text(uint32_t start, std::initializer_list<uint32_t> steps, nb::handle fallback) {
    // Only the first match counts: if its text is missing or empty, the fallback is returned and
    // no later match is tried.
    uint32_t found = doc.find_first(start, steps.begin(), steps.size());
    if (found != npos) {
      auto t = doc.text(found);
      if (t && !t->empty()) return to_str(*t);
    }
    return nb::borrow(fallback);
  }
  nb::object text(uint32_t start, std::initializer_list<uint32_t> steps) { return text(start, steps, empty); }

  nb::object local_name(uint32_t node) { return to_str(remove_ns(doc.tag(node), ns)); }

  uint32_t first(uint32_t node, uint32_t tag) {
    // For children the format requires. A missing one ends the current parse with an IndexError,
    // where text() would quietly give a default.
    uint32_t found = doc.first_child(node, tag);
    if (found == npos) index_error();
    return found;
  }

  std::pair<nb::object, nb::object> next_number() {
    nb::str key("_sequence_number");
    // The counter lives on the reader, so numbering goes on across separate walks. It is raised
    // before use: a stored 4 makes this record number 5 with the id "5", and 5 is written back.
    nb::object number = py::add(py::getattr(self, key), nb::int_(1));
    py::setattr(self, key, number);
    return {number, py::str(number)};
  }

  // Each record gets a list of its own.
  static nb::object copied(nb::handle parents) {
    // None is kept as None, so a record without parent information stays distinct from one with an
    // empty list.
    if (parents.is_none()) return nb::none();
    nb::list out;
    for (nb::handle p : nb::iter(parents)) out.append(p);
    return out;
  }

  static nb::list extended(nb::handle parents, nb::handle number) {
    // Builds a new list and leaves `parents` untouched, so siblings can be extended from the same
    // one: [1] and 4 give [1, 4].
    nb::list out;
    for (nb::handle p : nb::iter(parents)) out.append(p);
    out.append(number);
    return out;
  }

  // --- job level ---

  nb::object parse_summary(uint32_t el) {
    // `el` is the parent of the summary element, a test suite or a test script. Having no summary
    // child is an IndexError.
    uint32_t s = first(el, summary);
    nb::dict out;
    nb::object total = nb::int_(0);
    for (uint32_t child : children(doc, s)) {
      std::string key = remove_ns(doc.tag(child), ns);
      // The document's own total is passed over, and the total is computed from the counts
      // instead.
      if (key == "total") continue;
      nb::object value = vyrex::xml::optional_str(doc.text(child));
      nb::object k = to_str(key);
      // The rate is a fraction and not a number of tasks, so it is stored as a float and kept out
      // of the sum.
      if (key == "success_rate") {
        py::set_item(out, k, py::to_float(value));
      } else {
        nb::object count = py::to_int(value);
        py::set_item(out, k, count);
        total = py::add(total, count);
      }
    }
    py::set_item(out, nb::str("total_tasks"), total);
    // Needs a `skip` entry among the counts, since the lookup has no default. With passed 7,
    // failed 2 and skip 1, total_tasks is 10 and applicable_tasks is 9.
    py::set_item(out, nb::str("applicable_tasks"), py::sub(total, py::item(out, nb::str("skip"))));
    return out;
  }

  nb::object parse_job_info(uint32_t root) {
    nb::dict meta;
    nb::object suite_name = text(root, {testsuite, initinfo, name});
    meta["suite_name"] = suite_name;
    nb::object result_id = self.attr("result_id");
    // An id already set on the reader wins. Only when it is empty or None is one taken from the
    // job id text, through parse_result_id().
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
    meta["archive_location"] = py::str(self.attr("archive").attr("file"));
    // The job name is the suite name under a second key, so both hold the same object.
    meta["job"] = meta["suite_name"];
    meta["related_id"] = self.attr("related_id");
    meta["component"] = self.attr("component");
    meta["branch"] = self.attr("branch");
    meta["created_by"] = self.attr("created_by");
    meta["meta_info"] = self.attr("meta_info");
    return meta;
  }

  nb::object parse_script_info(uint32_t el) {
    nb::dict info;
    info["task_id"] = text(el, {initinfo, taskid});
    info["name"] = text(el, {initinfo, script, name});
    info["path"] = text(el, {initinfo, script, path});
    return info;
  }

  void parse_job(uint32_t root) {
    nb::list scripts;
    // The list is stored in the results before it is filled, so if a script fails to parse, the
    // entries finished before it are already there.
    py::set_item(py::getattr(self, nb::str("results")), nb::str("scripts"), scripts);
    for (uint32_t suite : children(doc, root)) {
      if (!is(suite, testsuite)) continue;
      for (uint32_t execution : children(doc, suite)) {
        if (!is(execution, jobexecution)) continue;
        for (uint32_t el : children(doc, execution)) {
          if (!is(el, testscript)) continue;
          nb::dict entry;
          entry["meta"] = parse_script_info(el);
          // Sections are read before the summary, so the sequence numbers of this script are
          // already used up if its summary turns out to be missing.
          entry["sections"] = parse_script(el);
          entry["summary"] = parse_summary(el);
          scripts.append(entry);
        }
      }
    }
  }

  // --- sections ---

  nb::list parse_script(uint32_t el) {
    nb::dict rec;
    rec["start_time"] = text(el, {starttime});
    rec["stop_time"] = text(el, {stoptime});
    rec["run_time"] = process_runtime(text(el, {runtime}));
    nb::object section_name = text(el, {initinfo, script, name});
    rec["section_name"] = section_name;
    // The script's name stands in for a missing or empty task id, so the id is empty only when
    // both are.
    rec["section_id"] = text(el, {initinfo, taskid}, section_name);
    rec["section_type"] = "testscript";
    rec["log_file"] = text(el, {initinfo, logfile});
    // A script record has no log position of its own: 0 and -1 are the same defaults that sections
    // get when their log attributes are absent.
    rec["log_start"] = zero;
    rec["log_size"] = minus_one;
    rec["result"] = empty;
    rec["description"] = text(el, {initinfo, description});
    rec["parent_id"] = nb::none();
    rec["parents"] = nb::list();
    rec["source_file"] = global("os").attr("path").attr("join")(text(el, {initinfo, script, path}), section_name);
    rec["source_line"] = zero;
    // The script takes its number before any of its sections, which then carry it as the first
    // entry of their `parents`.
    auto [number, sid] = next_number();
    rec["sequence_number"] = number;
    rec["steps"] = empty;
    rec["id"] = sid;

    nb::list out;
    out.append(rec);
    nb::list no_parents;
    // Makes a new list on each call, because parse_section() stores the list it is given in the
    // record. One shared list would tie the records together.
    auto parents = [&] { return extended(no_parents, number); };
    auto extend = [&](nb::handle list) {
      for (nb::handle r : nb::iter(list)) out.append(r);
    };
    uint32_t setup = doc.first_child(el, commonSetup);
    // Setup comes first, then the test cases in document order, then cleanup, wherever the two
    // common sections stand in the document. Only the first setup and the first cleanup are taken,
    // and either may be absent.
    if (setup != npos) extend(parse_common_section(setup, nb::str("commonSetup"), sid, parents()));
    for (uint32_t child : children(doc, el))
      if (is(child, testcase)) extend(parse_testcase(child, sid, parents()));
    uint32_t cleanup = doc.first_child(el, commonCleanup);
    if (cleanup != npos) extend(parse_common_section(cleanup, nb::str("commonCleanup"), sid, parents()));
    return out;
  }

  nb::list parse_common_section(uint32_t el, nb::handle section_type, nb::handle parent, nb::handle parents) {
    nb::dict rec = parse_section(el, false, parent, section_type, parents);
    // parse_init_info() already falls back to the name or the tag, so the id is empty here only
    // when the id element carries an empty `name` attribute.
    if (!py::truthy(rec["section_id"])) rec["section_id"] = section_type;
    nb::list out;
    out.append(rec);
    nb::object own_id = rec["id"];
    nb::object number = rec["sequence_number"];
    nb::object rec_parents = rec["parents"];
    // Subsections hang below this record: with parents [1] and number 2, each one gets parents [1,
    // 2] and this record's id as parent_id.
    for (uint32_t child : children(doc, el))
      if (is(child, subSection))
        out.append(parse_section(child, false, own_id, nb::str("subsection"), extended(rec_parents, number)));
    return out;
  }

  nb::list parse_testcase(uint32_t el, nb::handle parent, nb::handle parents) {
    // A test case keeps its details in an initinfo child, hence the `true`. Without that child
    // parse_section() raises.
    nb::dict rec = parse_section(el, true, parent, nb::str("testcase"), parents);
    nb::list out;
    out.append(rec);
    nb::object own_id = rec["id"];
    nb::object number = rec["sequence_number"];
    nb::object rec_parents = rec["parents"];
    for (uint32_t child : children(doc, el))
      if (is(child, subtest))
        for (nb::handle r : parse_subtest(child, own_id, extended(rec_parents, number))) out.append(r);
    // Test sections follow all subtests in the result, even where the document mixes the two.
    for (nb::handle r : parse_testsections(el, own_id, extended(rec_parents, number))) out.append(r);
    return out;
  }

  nb::list parse_subtest(uint32_t el, nb::handle parent, nb::handle parents) {
    // The record comes first and its test sections after it, with this record's number added to
    // their parents.
    nb::dict rec = parse_section(el, true, parent, nb::str("subtest"), parents);
    nb::list out;
    out.append(rec);
    nb::object rec_parents = rec["parents"];
    for (nb::handle r : parse_testsections(el, rec["id"], extended(rec_parents, rec["sequence_number"])))
      out.append(r);
    return out;
  }

  // Test sections have no fixed tag: any child with a `result` of its own.
  nb::list parse_testsections(uint32_t el, nb::handle parent, nb::handle parents) {
    nb::list out;
    for (uint32_t child : children(doc, el)) {
      // A subtest may have a result too, so it has to be ruled out before the test below, or it
      // would be recorded as a test section.
      if (is_subtest(child)) continue;
      if (doc.first_child(child, result) == npos) continue;
      // All siblings start from the same `parents`, so each record is given its own copy.
      out.append(parse_section(child, false, parent, nb::str("testsection"), copied(parents)));
    }
    return out;
  }

  nb::dict parse_section(uint32_t el, bool with_initinfo, nb::handle parent, nb::handle section_type,
                         nb::handle parents) {
    nb::dict rec;
    rec["parent_id"] = parent;
    rec["result"] = lower(text(el, {result}));
    rec["start_time"] = text(el, {starttime});
    rec["stop_time"] = text(el, {stoptime});
    rec["run_time"] = process_runtime(text(el, {runtime}));
    rec["parents"] = parents;
    // Result and times are read from `el` itself, but name, log, source and steps from `info`.
    // Looking up initinfo before next_number() means that a missing one raises without using up a
    // number.
    uint32_t info = with_initinfo ? first(el, initinfo) : el;
    auto [number, sid] = next_number();
    rec["sequence_number"] = number;
    rec["id"] = sid;
    nb::dict init = parse_init_info(info, section_type);
    // Merges the details into the record. On equal keys the details would win, so a key added to
    // parse_init_info() must not clash with the ones set above.
    if (PyDict_Update(rec.ptr(), init.ptr()) < 0) py::fail();
    nb::list steps;
    for (uint32_t child : children(doc, info))
      if (is_step(child))
        for (nb::handle s : parse_step_info(child)) steps.append(s);
    // A section without steps holds "" here and not an empty list, the same value that
    // parse_script() stores.
    rec["steps"] = nb::len(steps) ? nb::object(steps) : empty;
    return rec;
  }

  nb::dict parse_init_info(uint32_t el, nb::handle section_type) {
    nb::dict info;
    nb::object section_name = text(el, {name});
    // An unnamed section is called after its tag, without the namespace, so section_name is not
    // empty.
    if (!py::truthy(section_name)) section_name = local_name(el);
    info["section_name"] = section_name;
    uint32_t id_child = doc.first_child(el, id);
    auto id_name = id_child == npos ? std::nullopt : doc.attr(id_child, a_name);
    // The id is the `name` attribute of the id child, not its text. If the child or the attribute
    // is missing, the section name takes its place.
    info["section_id"] = id_name ? nb::object(to_str(*id_name)) : section_name;
    info["section_type"] = section_type;
    info["description"] = text(el, {description});
    info["log_file"] = text(el, {logfile});
    // The logfile and xref children are required here, even though their texts may be empty:
    // text() tolerates a missing element, first() does not.
    uint32_t log = first(el, logfile);
    auto begin = doc.attr(log, a_begin);
    auto size = doc.attr(log, a_size);
    // Attributes are kept as text and only the defaults are integers: begin="120" gives the string
    // "120", a missing begin gives the integer 0.
    info["log_start"] = begin ? nb::object(to_str(*begin)) : zero;
    info["log_size"] = size ? nb::object(to_str(*size)) : minus_one;
    uint32_t ref = first(el, xref);
    info["source_file"] = text(ref, {file});
    info["source_line"] = text(ref, {line}, zero);
    return info;
  }

  // A step's record keeps what was read before a failure; the failure itself
  // is dropped, and its nested steps follow it.
  nb::list parse_step_info(uint32_t el) {
    nb::list out;
    nb::dict rec;
    try {
      // All six values are read before the first is stored. If the run time cannot be converted,
      // as in "a:b:c", none of them reaches the record and it is appended empty.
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
      if (log != npos) {
        auto begin = doc.attr(log, a_begin);
        auto size = doc.attr(log, a_size);
        rec["log_start"] = begin ? nb::object(to_str(*begin)) : zero;
        rec["log_size"] = size ? nb::object(to_str(*size)) : minus_one;
        uint32_t ref = doc.first_child(el, xref);
        if (ref != npos) {
          rec["source_file"] = text(ref, {file});
          rec["source_line"] = text(ref, {line}, zero);
          // The random id is given only to steps that have both a logfile and an xref child.
          rec["id"] = py::str(global("uuid").attr("uuid4")());
        }
      }
    } catch (nb::python_error &e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they still pass through.
      if (!e.matches(PyExc_Exception)) throw;
    }
    out.append(rec);
    // This runs outside the try block, so nested steps are read even after their parent failed. A
    // step A holding A1, followed by B, ends up as A, A1, B.
    for (uint32_t child : children(doc, el))
      if (is_step(child))
        for (nb::handle s : parse_step_info(child)) out.append(s);
    return out;
  }
};

// --- the reader ----------------------------------------------------------------

Ref ref_of(nb::handle element) { return vyrex::xml::resolve<VeltaTag>(element); }

// The thread pool exists for this one load; leaving it waits for its worker,
// also when the load failed.
core::Async parse(core::Args a) {
  nb::handle self = a[0];
  nb::object loop = global("asyncio").attr("get_running_loop")();
  nb::object pool = global("concurrent").attr("futures").attr("ThreadPoolExecutor")();
  nb::object document;
  try {
    // get_root is looked up on the reader here but runs in the worker thread. `a` is taken by
    // value, so the coroutine's frame holds its own copy while it is suspended.
    document = co_await loop.attr("run_in_executor")(pool, self.attr("get_root"));
  } catch (...) {
    pool.attr("shutdown")(nb::arg("wait") = true);
    throw;
  }
  pool.attr("shutdown")(nb::arg("wait") = true);
  // Stays in force until the coroutine body is left, so it covers the three steps and the base
  // class's parse() as well.
  py::GcPause pause;
  // The steps are looked up on `self`, so a subclass can replace any of the three.
  self.attr("_parse_job_info")(document);
  self.attr("_parse_job_summary")(document);
  self.attr("_parse_job")(document);
  co_return core::super(VeltaXMLResultParser, self).attr("parse")();
}

template <class F>
core::SyncImpl on_element(F f) {
  // Each call resolves the element and sets up a new walk over its tree. a[0] is the reader and
  // a[1] the element, so further arguments of a method start at a[2].
  return [f](core::Args &a) -> nb::object {
    Ref r = ref_of(a[1]);
    Walk w(a[0], r.doc);
    return f(w, r.node, a);
  };
}

void define_reader(nb::handle base) {
  core::ClassBuilder b(module, "VeltaXMLResultParser", {base},
                       "Reads legacy XML results (ResultsDetails.xml) into the results mapping.");
  nb::dict ns;
  ns["x"] = legacy_namespace;
  b.attr("NS", ns);
  b.def("get_root", "self", [](core::Args &a) -> nb::object {
    // The file is expected directly in the archive's directory. This runs off the loop thread when
    // called by parse().
    nb::object path = global("os").attr("path").attr("join")(a[0].attr("archive").attr("dir"), "ResultsDetails.xml");
    return vyrex::xml::wrap_document<VeltaTag>(vyrex::xml::load(path));
  });
  b.def_async("parse", "self", parse);
  b.def("_parse_job_summary", "self, element", on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object {
          // Takes the document root and steps down to its test suite, while `_parse_summary` below
          // expects the summary's direct parent.
          py::set_item(py::getattr(w.self, nb::str("results")), nb::str("summary"),
                       w.parse_summary(w.first(node, w.testsuite)));
          return nb::none();
        }));
  b.def("_parse_job_info", "self, root_element", on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object {
          nb::object meta = w.parse_job_info(node);
          py::set_item(py::getattr(w.self, nb::str("results")), nb::str("meta"), meta);
          return nb::none();
        }));
  b.def("_parse_job", "self, root_element", on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object {
          w.parse_job(node);
          return nb::none();
        }));
  b.def("_parse_script_info", "self, script_element",
        on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object { return w.parse_script_info(node); }));
  b.def("_parse_script", "self, element",
        on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object { return w.parse_script(node); }));
  b.def("_parse_common_section", "self, element, section_type, parent='script', parents=None",
        on_element([](Walk &w, uint32_t node, core::Args &a) -> nb::object {
          return w.parse_common_section(node, a[2], a[3], a[4]);
        }));
  b.def("_parse_testcase", "self, element, parent='script', parents=None",
        on_element([](Walk &w, uint32_t node, core::Args &a) -> nb::object {
          return w.parse_testcase(node, a[2], a[3]);
        }));
  b.def("_parse_subtest", "self, element, parent='testcase', parents=None",
        on_element([](Walk &w, uint32_t node, core::Args &a) -> nb::object {
          return w.parse_subtest(node, a[2], a[3]);
        }));
  b.def("_parse_testsections", "self, element, parent='testcase', parents=None",
        on_element([](Walk &w, uint32_t node, core::Args &a) -> nb::object {
          return w.parse_testsections(node, a[2], a[3]);
        }));
  b.def("_parse_section", "self, element, with_initinfo=False, parent=None, section_type='testsection', parents=None",
        on_element([](Walk &w, uint32_t node, core::Args &a) -> nb::object {
          return w.parse_section(node, py::truthy(a[2]), a[3], a[4], a[5]);
        }));
  b.def("_parse_step_info", "self, element",
        on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object { return w.parse_step_info(node); }));
  b.def("_parse_init_info", "self, element, section_type='testsection'",
        on_element([](Walk &w, uint32_t node, core::Args &a) -> nb::object {
          return w.parse_init_info(node, a[2]);
        }));
  b.def("_parse_summary", "self, element",
        on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object { return w.parse_summary(node); }));
  b.def("_get_text", "self, element, path, default=''", [](core::Args &a) -> nb::object {
    Ref r = ref_of(a[1]);
    std::string path = nb::cast<std::string>(nb::str(a[2]));
    // Prefixes in the path are resolved with the reader's NS mapping. The result follows the same
    // rule as Walk::text(): a missing or empty first match gives the default.
    std::vector<uint32_t> steps = vyrex::xml::compile_path(*r.doc, path, py::getattr(a[0], nb::str("NS")));
    uint32_t found = r.doc->find_first(r.node, steps.data(), steps.size());
    if (found != npos) {
      auto t = r.doc->text(found);
      if (t && !t->empty()) return to_str(*t);
    }
    return nb::borrow(a[3]);
  });
  b.def("_remove_ns", "self, text", [](core::Args &a) -> nb::object {
    return a[1].attr("replace")("{" + nb::cast<std::string>(nb::str(py::item(py::getattr(a[0], nb::str("NS")), nb::str("x")))) + "}", "");
  });
  // A static method has no `self`, so the text is a[0] here.
  b.def_static("_parse_result_id", "str_", [](core::Args &a) -> nb::object { return parse_result_id(a[0]); });
  b.def("_process_runtime", "self, runtime", [](core::Args &a) -> nb::object { return process_runtime(a[1]); });
  VeltaXMLResultParser = b.finish().release();
}

}  // namespace

NB_MODULE(xml_reader, m) {
  // Has to come first, because global() and the class builder both work on this handle.
  module = m;
  m.attr("os") = core::import("os");
  m.attr("re") = core::import("re");
  m.attr("uuid") = core::import("uuid");
  m.attr("asyncio") = core::import("asyncio");
  // Importing the submodule makes `futures` available as an attribute of the package, which
  // parse() then reaches through `concurrent`.
  core::import("concurrent.futures");
  m.attr("concurrent") = core::import("concurrent");
  nb::object base = reader_base::base_results_parser();
  m.attr("BaseResultsParser") = base;
  vyrex::xml::bind_tree_types<VeltaTag>(m);
  define_reader(base);
}
