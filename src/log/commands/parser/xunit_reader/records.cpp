// The results mapping of the xUnit reader: the job's summary and information,
// and per suite a task entry with its meta, section records and summary.
#include "log/commands/parser/xunit_reader/records.hpp"

#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/xunit_reader/model.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"

#include <unordered_map>

namespace vyrex::xunit_reader {

// Builds the results mapping of a parsed xUnit document from its root element and its (suite,
// result) pairs, reading both through Python attribute and item access. organize_result drives the
// work: it stores the job summary, then the job information, then lets organize_scripts add one
// task per pair. Summaries start from the zeroed record made here, so counters that nobody fills
// in stay 0 and the key order is fixed. Section numbers come from a counter kept on the reader,
// which runs on from suite to suite, so the suites have to be handled in document order.
nb::dict init_summary() {
  const Names &n = names();
  nb::dict s;
  nb::object zero = nb::int_(0);
  for (nb::handle key : {n.k_error, n.k_fail, n.k_skip, n.k_pass, n.k_never_ran, n.k_block, n.k_passx, n.k_unknown,
                         n.k_total_tasks, n.k_applicable_tasks})
    py::set_item(s, key, zero);
  return s;
}

namespace {

// root.get(name), for any element-tree-like root

nb::object root_attr(nb::handle root, const char *name) {
  // The result is None when an element-tree root lacks the attribute; the callers below tell a
  // missing value from an empty one by that.
  return py::call_method(root, names().get, nb::str(name));
}

// Running totals as Python integers. They start at 0, so a document without suites gives four
// zeros rather than null objects.
struct Replayed {
  nb::object total = nb::int_(0), error = nb::int_(0), fail = nb::int_(0), skip = nb::int_(0);
};

// Sums over the result halves of the pairs: testsRun is taken as a number, while errors, failures
// and skipped are collections of which only the length counts.
Replayed replayed(nb::handle suites) {
  const Names &n = names();
  Replayed r;
  for (nb::handle entry : nb::iter(suites)) {
    nb::object tr = py::item(entry, nb::int_(1));
    r.total = py::add(r.total, py::getattr(tr, n.testsRun));
    r.error = py::add(r.error, py::len(py::getattr(tr, n.errors)));
    r.fail = py::add(r.fail, py::len(py::getattr(tr, n.failures)));
    r.skip = py::add(r.skip, py::len(py::getattr(tr, n.skipped)));
  }
  return r;
}

// Overwrites entries that init_summary() already made, so the key order does not change. Passes
// are what remains of the total: 10 tests with 1 error, 2 failures and 3 skips give 4 passes.
// Skipped tests still count as applicable, since that entry is the plain total.
void finish_summary(nb::dict s, nb::handle total, nb::handle error, nb::handle fail, nb::handle skip) {
  const Names &n = names();
  py::set_item(s, n.k_total_tasks, total);
  py::set_item(s, n.k_error, error);
  py::set_item(s, n.k_fail, fail);
  py::set_item(s, n.k_skip, skip);
  py::set_item(s, n.k_applicable_tasks, total);
  py::set_item(s, n.k_pass, py::subtract(py::subtract(py::subtract(total, error), fail), skip));
}

}  // namespace

// The job's counters come from the root's attributes when it states `tests`;
// a counter that the root leaves out (and `skip`, also written `skipped`)
// comes from the replayed cases, so that no failure passes for a success.
nb::object organize_summary(nb::handle root, nb::handle suites) {
  nb::dict s = init_summary();
  nb::object tests = root_attr(root, "tests");
  // The replay runs before the root is consulted, because its counts may be needed for a single
  // missing counter as well as for the whole summary.
  Replayed r = replayed(suites);
  if (tests.is_none()) {
    finish_summary(s, r.total, r.error, r.fail, r.skip);
    return s;
  }
  // The first attribute that is present wins, so `skip` goes before `skipped`. Present means not
  // None: an empty attribute still goes to to_int() and does not fall back. With tests="5" and
  // failures="1" on the root, no `errors`, and one replayed error and no skip, the result is 5
  // tests, 1 error, 1 failure and 3 passes.
  auto counter = [&](std::initializer_list<const char *> attrs, nb::handle fallback) -> nb::object {
    for (const char *name : attrs) {
      nb::object value = root_attr(root, name);
      if (!value.is_none()) return py::to_int(value);
    }
    return nb::borrow(fallback);
  };
  nb::object total = py::to_int(tests);
  nb::object error = counter({"errors"}, r.error);
  nb::object fail = counter({"failures"}, r.fail);
  nb::object skip = counter({"skip", "skipped"}, r.skip);
  finish_summary(s, total, error, fail, skip);
  return s;
}

// Fills in defaults first, in the order the keys are to have, and then replaces some of them from
// the root and the suites. Assigning to a key that exists keeps its place in the dict.
nb::object organize_meta(nb::handle self, nb::handle root, nb::handle suites, nb::handle format) {
  const Names &n = names();
  nb::object blank_text = py::getattr(self, n.BLANK);
  nb::dict meta;
  py::set_item(meta, n.k_suite_name, blank_text);
  py::set_item(meta, n.k_result_id, self.attr("result_id"));
  py::set_item(meta, n.k_result_format, format);
  py::set_item(meta, n.k_submitter, blank_text);
  py::set_item(meta, n.k_testbed, blank_text);
  py::set_item(meta, n.k_run_time, nb::str("00:00:00"));
  py::set_item(meta, n.k_start_time, nb::none());
  py::set_item(meta, n.k_stop_time, nb::none());
  py::set_item(meta, n.k_kyl_tree, blank_text);
  py::set_item(meta, n.k_exec_host, blank_text);
  reader::add_reader_fields(meta, self, reader::JobKey::after_archive_location);

  nb::object time = root_attr(root, "time");
  // A time of nothing but whitespace is treated as a missing one, so it is not converted and the
  // run time stays "00:00:00".
  if (!time.is_none() && !py::truthy(py::call_method(time, n.strip))) time = nb::none();
  if (!time.is_none()) py::set_item(meta, n.k_run_time, py::str(to_timedelta(time)));

  for (nb::handle entry : nb::iter(suites)) {
    nb::object ts = py::item(entry, nb::int_(0));
    nb::object properties = py::getattr(ts, n.properties);
    nb::object timestamp = py::getattr(ts, n.timestamp);
    // The start is the first non-empty timestamp in suite order, not the earliest one: once the
    // entry is truthy, later suites leave it alone.
    if (!py::truthy(py::item(meta, n.k_start_time)) && py::truthy(timestamp))
      py::set_item(meta, n.k_start_time, timestamp);
    // The submitter also comes from the first suite that supplies one, which relies on the
    // reader's BLANK being falsy.
    if (!py::truthy(py::item(meta, n.k_submitter)) && py::contains(properties, n.submitter))
      py::set_item(meta, n.k_submitter, py::item(properties, n.submitter));
    // The stop time has no such guard, so the last suite with the property decides. If the first
    // of three suites says 10:00, the second 11:00 and the third nothing, the job stops at 11:00.
    if (py::contains(properties, n.stop_time)) py::set_item(meta, n.k_stop_time, py::item(properties, n.stop_time));
  }
  return meta;
}

namespace {

// The first word of a suite's `script` property, split into directory and

// file name. A blank property names no script.

struct ScriptWord {
  // The three objects are null until `present` is true, so test the flag before using any of them.
  nb::object word, name, path;
  bool present = false;
};

// A property of "scripts/test_a.py --fast" gives the word "scripts/test_a.py", the path "scripts"
// and the name "test_a.py". A word without a directory gives an empty path.
ScriptWord script_word(nb::handle properties) {
  const Names &n = names();
  ScriptWord w;
  if (!py::contains(properties, n.script)) return w;
  nb::object words = py::call_method(py::item(properties, n.script), n.split);
  // Splitting a string of only whitespace gives an empty list, which has no first word to take.
  if (PyObject_Length(words.ptr()) == 0) return w;
  w.word = py::item(words, nb::int_(0));
  nb::object parts = global("os").attr("path").attr("split")(w.word);
  w.path = parts[0];
  w.name = parts[1];
  w.present = true;
  return w;
}

// Returns an owned reference in either case. The fallback is used only for a missing key; a value
// of None that is present is returned as it is.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
  return py::contains(mapping, key) ? py::item(mapping, key) : nb::borrow(fallback);
}

}  // namespace

// The task is identified by the suite's name, while name and path describe the script file, if the
// suite states one.
nb::object parse_script_meta(nb::handle self, nb::handle script) {
  const Names &n = names();
  nb::object ts = py::item(script, nb::int_(0));
  ScriptWord w = script_word(py::getattr(ts, n.properties));
  nb::dict meta;
  py::set_item(meta, n.k_task_id, py::getattr(ts, n.name));
  if (w.present) {
    py::set_item(meta, n.k_name, w.name);
    py::set_item(meta, n.k_path, w.path);
  } else {
    nb::object blank_text = py::getattr(self, n.BLANK);
    py::set_item(meta, n.k_path, blank_text);
    py::set_item(meta, n.k_name, blank_text);
  }
  return meta;
}

namespace {

// Adds 1 to the reader's section counter and returns (number, its text).

std::pair<nb::object, nb::object> next_number(nb::handle self) {
  const Names &n = names();
  // The counter is raised before it is used and written back at once: a reader at 4 hands out 5
  // and "5" and then holds 5. A number given out is therefore on the reader even if a later step
  // raises.
  nb::object number = py::add(py::getattr(self, n._sequence_number), nb::int_(1));
  py::setattr(self, n._sequence_number, number);
  return {number, py::str(number)};
}

// None and a zero duration are both falsy and give the fallback. A zero timedelta thus reads
// "00:00:00", where its own text would be "0:00:00".
nb::object duration_text(nb::handle time, nb::handle fallback) {
  return py::truthy(time) ? py::str(time) : nb::borrow(fallback);
}

}  // namespace

// Returns the suite's record followed by one record per case. With the counter at 0 and two cases,
// the suite gets 1 and the cases 2 and 3, both with parent id "1" and parents [1].
nb::object parse_script_sections(nb::handle self, nb::handle script) {
  const Names &n = names();
  nb::object ts = py::item(script, nb::int_(0));
  nb::object tr = py::item(script, nb::int_(1));
  nb::object properties = py::getattr(ts, n.properties);
  ScriptWord w = script_word(properties);
  nb::object blank_text = py::getattr(self, n.BLANK);
  nb::object zero_duration = nb::str("00:00:00");
  nb::object log_file = get_or(properties, n.log, blank_text);
  nb::object source_file = w.present ? w.word : blank_text;
  nb::object zero = nb::int_(0), minus_one = nb::int_(-1), empty = nb::str("");

  nb::list sections;
  nb::dict suite;
  py::set_item(suite, n.k_start_time, py::getattr(ts, n.timestamp));
  py::set_item(suite, n.k_stop_time, get_or(properties, n.stop_time, nb::none()));
  py::set_item(suite, n.k_run_time, duration_text(py::getattr(tr, n.time), zero_duration));
  py::set_item(suite, n.k_section_name, w.present ? w.name : blank_text);
  py::set_item(suite, n.k_log_file, log_file);
  py::set_item(suite, n.k_section_id, py::getattr(ts, n.name));
  py::set_item(suite, n.k_section_type, nb::str("testscript"));
  py::set_item(suite, n.k_log_start, zero);
  py::set_item(suite, n.k_log_size, minus_one);
  py::set_item(suite, n.k_result, blank_text);
  py::set_item(suite, n.k_description, nb::str("Test Suite Section"));
  py::set_item(suite, n.k_parent_id, nb::none());
  py::set_item(suite, n.k_parents, nb::list());
  py::set_item(suite, n.k_source_file, source_file);
  py::set_item(suite, n.k_source_line, zero);
  // The suite's number has to be drawn before the cases' numbers, and before the template below,
  // which holds its text as the parent id.
  auto [suite_number, suite_id] = next_number(self);
  py::set_item(suite, n.k_sequence_number, suite_number);
  py::set_item(suite, n.k_id, suite_id);
  py::set_item(suite, n.k_steps, empty);
  sections.append(suite);

  nb::object passed = nb::str("passed"), testcase = nb::str("testcase"), description = nb::str("Test Case Section");
  // Holds the keys in their final order, with the values the cases share. None marks what the loop
  // fills in, apart from the start and stop times, which stay None in the finished records.
  nb::dict case_template;
  for (auto [key, value] : std::initializer_list<std::pair<nb::handle, nb::handle>>{
           {n.k_start_time, Py_None}, {n.k_stop_time, Py_None}, {n.k_run_time, Py_None},
           {n.k_section_name, Py_None}, {n.k_section_id, Py_None}, {n.k_section_type, testcase},
           {n.k_log_file, log_file}, {n.k_log_start, zero}, {n.k_log_size, minus_one}, {n.k_result, Py_None},
           {n.k_description, description}, {n.k_parent_id, suite_id}, {n.k_parents, Py_None},
           {n.k_source_file, source_file}, {n.k_source_line, zero}, {n.k_sequence_number, Py_None},
           {n.k_id, Py_None}, {n.k_steps, empty}})
    py::set_item(case_template, key, value);
  // Durations repeat across cases; their texts are made once each.
  std::unordered_map<PyObject *, nb::object> duration_texts;
  nb::object it = py::check(PyObject_GetIter(ts.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) {
    // PyIter_Next returns a new reference; taking ownership here releases the case at the end of
    // its turn, also when something below throws.
    nb::object tc = nb::steal(next);
    nb::object methodname = py::getattr(tc, n.methodname);
    nb::object time = py::getattr(tc, n.time);
    nb::object run_time;
    // The lookup goes by the identity of the time object, not by its value, so two equal but
    // separate durations are each formatted.
    if (auto found = duration_texts.find(time.ptr()); found != duration_texts.end()) {
      run_time = found->second;
    } else {
      run_time = duration_text(time, zero_duration);
      duration_texts.emplace(time.ptr(), run_time);
    }
    // A passed case is recorded as "passed" whatever its own outcome word is; other cases keep
    // theirs.
    nb::object result = succeeded(tc) ? passed : py::getattr(tc, n.result);
    // A copy of the template keeps the key order; only the case's own values change.
    nb::object record = py::check(PyDict_Copy(case_template.ptr()));
    py::set_item(record, n.k_run_time, run_time);
    py::set_item(record, n.k_section_name, methodname);
    py::set_item(record, n.k_section_id, methodname);
    py::set_item(record, n.k_result, result);
    // The dict copy is shallow, so a list in the template would be shared by the records. Each
    // case gets its own, and changing one leaves the others as they are.
    nb::list parents;
    parents.append(suite_number);
    py::set_item(record, n.k_parents, parents);
    auto [number, id] = next_number(self);
    py::set_item(record, n.k_sequence_number, number);
    py::set_item(record, n.k_id, id);
    sections.append(record);
  }
  // PyIter_Next returns null both at the end and on an error, and only the pending exception tells
  // them apart. Without this test a failed iteration would pass for a short suite.
  if (PyErr_Occurred()) py::fail();
  return sections;
}

// Counts from the suite's result object alone; the root's attributes play no part. With 4 tests, 1
// error and 1 failure the passes are 2.
nb::object parse_script_summary(nb::handle script) {
  const Names &n = names();
  nb::object tr = py::item(script, nb::int_(1));
  nb::dict s = init_summary();
  nb::object error = py::len(py::getattr(tr, n.errors));
  nb::object fail = py::len(py::getattr(tr, n.failures));
  nb::object skip = py::len(py::getattr(tr, n.skipped));
  nb::object total = py::getattr(tr, n.testsRun);
  py::set_item(s, n.k_error, error);
  py::set_item(s, n.k_fail, fail);
  py::set_item(s, n.k_skip, skip);
  py::set_item(s, n.k_total_tasks, total);
  py::set_item(s, n.k_applicable_tasks, total);
  py::set_item(s, n.k_pass, py::subtract(py::subtract(py::subtract(total, error), fail), skip));
  return s;
}

void organize_scripts(nb::handle self, nb::handle suites) {
  const Names &n = names();
  nb::list scripts;
  // The list is attached while still empty and filled in place, so if a suite raises, the results
  // hold the tasks finished before it.
  py::set_item(py::getattr(self, n.results), n.k_scripts, scripts);
  for (nb::handle entry : nb::iter(suites)) {
    nb::object meta = parse_script_meta(self, entry);
    nb::object sections = parse_script_sections(self, entry);
    nb::object summary = parse_script_summary(entry);
    nb::dict task;
    py::set_item(task, n.k_meta, meta);
    py::set_item(task, n.k_sections, sections);
    py::set_item(task, n.k_summary, summary);
    scripts.append(task);
  }
}

// organize_scripts reads the reader's `results` again by itself, so `results` has to be a mapping
// on the reader before this is called.
void organize_result(nb::handle self, nb::handle root, nb::handle suites, nb::handle format) {
  const Names &n = names();
  nb::object results = py::getattr(self, n.results);
  py::set_item(results, n.k_summary, organize_summary(root, suites));
  py::set_item(results, n.k_meta, organize_meta(self, root, suites, format));
  organize_scripts(self, suites);
}

}  // namespace vyrex::xunit_reader
