// vyrex.log.commands.parser.xunit_reader: the reader of xUnit results
// (xunit.xml).
//
// The reader does not count outcomes itself: every test case of the document
// becomes a `TestCase` seeded with the outcome that the document records,
// every suite a `TestSuite`, and replaying a suite into a `TestResult` lets
// the interpreter's unit-test result classes count and collect the cases. The
// summaries are read off those result objects.
//
// The document is parsed in a worker process of a pool made for the load; the
// worker sends back the compact tree (see xml_tree.hpp) and the walk runs on
// the loop thread.
#include "log/commands/parser/reader_base.hpp"
#include "core/aio.hpp"
#include "core/pyclass.hpp"
#include "core/py.hpp"

#include "pyops.hpp"
#include "xml_tree.hpp"
#include "xml_tree_types.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

namespace {

namespace py = vyrex::xml::py;
using vyrex::xml::children;
using vyrex::xml::Document;
using vyrex::xml::npos;
using vyrex::xml::Ref;

// Tag type for the xml templates wrap_element, resolve and bind_tree_types. Using one tag
// throughout keeps the elements that get_root hands out the same kind that ref_of resolves.
struct XunitTag {};

// Borrowed and set as the first step of module initialisation, because global() and the class
// builders below need it. Nothing here may run before that assignment.
nb::handle module;
// Module-lifetime references (never released: the module is never unloaded).
nb::handle TestResult, TestCase, TestSuite, XunitReader;
// The unittest constructors, fetched once as unbound functions. The classes below call them with
// the instance as explicit first argument, which takes the place of a super() call.
nb::handle base_case_init, base_suite_init;

// Looks a name up in the module when called, so callers see the value that the module attribute
// has at that moment. Names used this way must be set in the module initialisation below.
nb::object global(const char *name) { return core::global(module, name); }

// Texts used on every case, made once.
struct Names {
  // Some members end in an underscore because the plain word is taken in C++: `typename` is a
  // keyword, and stdout and stderr are macros in the C library. The Python names carry no
  // underscore.
  nb::handle result = py::intern("result"), typename_ = py::intern("typename"), message = py::intern("message"),
             trace = py::intern("trace"), classname = py::intern("classname"),
             methodname = py::intern("methodname"), stdout_ = py::intern("stdout"), stderr_ = py::intern("stderr"),
             time = py::intern("time"), name = py::intern("name"), package = py::intern("package"),
             timestamp = py::intern("timestamp"), properties = py::intern("properties"), seed = py::intern("seed"),
             addTest = py::intern("addTest"), get_tr = py::intern("get_tr"), run = py::intern("run"),
             TC_CLASS = py::intern("TC_CLASS"), TS_CLASS = py::intern("TS_CLASS"), TR_CLASS = py::intern("TR_CLASS"),
             startTest = py::intern("startTest"), stopTest = py::intern("stopTest"),
             addSuccess = py::intern("addSuccess"), addSkip = py::intern("addSkip"), addError = py::intern("addError"),
             addFailure = py::intern("addFailure"), _textMessage = py::intern("_textMessage"),
             success = py::intern("success"), skip = py::intern("skip"), error = py::intern("error"),
             fail = py::intern("fail"), strip = py::intern("strip"), get = py::intern("get"),
             split = py::intern("split"), testsRun = py::intern("testsRun"), errors = py::intern("errors"),
             failures = py::intern("failures"), skipped = py::intern("skipped"),
             _sequence_number = py::intern("_sequence_number"), BLANK = py::intern("BLANK"),
             script = py::intern("script"), log = py::intern("log"), stop_time = py::intern("stop_time"),
             submitter = py::intern("submitter"), tests = py::intern("tests"), results = py::intern("results");
  // keys of the results mapping
  nb::handle k_error = py::intern("error"), k_fail = py::intern("fail"), k_skip = py::intern("skip"),
             k_pass = py::intern("pass"), k_never_ran = py::intern("never_ran"), k_block = py::intern("block"),
             k_passx = py::intern("passx"), k_unknown = py::intern("unknown"),
             k_total_tasks = py::intern("total_tasks"), k_applicable_tasks = py::intern("applicable_tasks"),
             k_suite_name = py::intern("suite_name"), k_result_id = py::intern("result_id"),
             k_result_format = py::intern("result_format"), k_submitter = py::intern("submitter"),
             k_testbed = py::intern("testbed"), k_run_time = py::intern("run_time"),
             k_start_time = py::intern("start_time"), k_stop_time = py::intern("stop_time"),
             k_kyl_tree = py::intern("kyl_tree"), k_exec_host = py::intern("exec_host"),
             k_archive_location = py::intern("archive_location"), k_job = py::intern("job"),
             k_related_id = py::intern("related_id"), k_component = py::intern("component"),
             k_branch = py::intern("branch"), k_created_by = py::intern("created_by"),
             k_meta_info = py::intern("meta_info"), k_task_id = py::intern("task_id"), k_name = py::intern("name"),
             k_path = py::intern("path"), k_section_name = py::intern("section_name"),
             k_log_file = py::intern("log_file"), k_section_id = py::intern("section_id"),
             k_section_type = py::intern("section_type"), k_log_start = py::intern("log_start"),
             k_log_size = py::intern("log_size"), k_result = py::intern("result"),
             k_description = py::intern("description"), k_parent_id = py::intern("parent_id"),
             k_parents = py::intern("parents"), k_source_file = py::intern("source_file"),
             k_source_line = py::intern("source_line"), k_sequence_number = py::intern("sequence_number"),
             k_id = py::intern("id"), k_steps = py::intern("steps"), k_meta = py::intern("meta"),
             k_sections = py::intern("sections"), k_summary = py::intern("summary"), k_scripts = py::intern("scripts");
};
// Built on the first call instead of at library load, so the interning happens when a function of
// this module first needs a name. Later calls return the same object.
const Names &names() {
  static const Names *n = new Names();  // kept for the life of the process
  return *n;
}

// Only an absent text becomes None; an empty one stays an empty string. Callers that want empty
// treated as absent test nonempty() first.
nb::object text_or_none(std::optional<std::string_view> text) {
  return text ? nb::object(vyrex::xml::to_str(*text)) : nb::none();
}

// Absent and empty text count alike here, so a true result also means that the optional may be
// dereferenced.
bool nonempty(std::optional<std::string_view> text) { return text && !text->empty(); }

// --- the test model ----------------------------------------------------------

// to_timedelta(val): whole seconds of a number or numeric text; none for none
// and for not-a-number.
nb::object to_timedelta(nb::handle val) {
  // None is handled before the conversion, since it is not a number and stands for a missing time.
  if (val.is_none()) return nb::none();
  nb::object seconds = py::to_float(val);
  // NaN has no whole-number value, so it has to be caught before to_int. PyFloat_AS_DOUBLE does no
  // type check and relies on to_float having returned a real float object.
  if (std::isnan(PyFloat_AS_DOUBLE(seconds.ptr()))) return nb::none();
  // The fraction is dropped, not rounded: "1.9" becomes 1.9, then 1, then a timedelta of one
  // second, and "0.4" becomes a zero duration.
  nb::object whole = py::to_int(seconds);
  return global("timedelta")(nb::arg("seconds") = whole);
}

// Must run before define_test_case, which stores the finished class as TR_CLASS. Counting and the
// errors, failures and skipped lists are inherited from unittest; only the conversion of an error
// to text is replaced.
void define_test_result(nb::handle unittest) {
  core::ClassBuilder b(module, "TestResult", {unittest.attr("TestResult")},
                       "Result of replaying xUnit test cases; errors and failures are stored as text.");
  // The replay passes (type, text) instead of an exception record.
  b.def("_exc_info_to_string", "self, err, test",
        [](core::Args &a) -> nb::object { return py::join_truthy(": ", a[1]); });
  // The reference is released into the plain handle on purpose, so the class stays alive for as
  // long as the module does.
  TestResult = b.finish().release();
}

// Joins message and trace with a blank line between them, for example "bad value", an empty line,
// then the trace. An empty outcome is turned into None, so a case without details has no text at
// all.
nb::object text_message(nb::handle self) {
  const Names &n = names();
  nb::object text = py::join_truthy("\n\n", {py::getattr(self, n.message), py::getattr(self, n.trace)});
  return py::truthy(text) ? text : nb::none();
}

// Compares by value instead of by identity, because a result set from Python need not be the
// interned string held in Names.
bool result_is(nb::handle self, nb::handle word) { return py::equal(py::getattr(self, names().result), word); }

// Writes the four outcome attributes and nothing else. The `result` word is what run_case later
// branches on, so it should be one of success, skip, error or fail.
void seed_case(nb::handle self, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace) {
  const Names &n = names();
  py::setattr(self, n.result, result);
  py::setattr(self, n.typename_, typename_);
  py::setattr(self, n.message, message);
  py::setattr(self, n.trace, trace);
}

// Tests for the exact type, not for an instance. A subclass may override seed, run or success, so
// its objects must take the slower route through the Python method.
bool is_own_case(nb::handle obj) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(TestCase.ptr()); }

// case.seed(...); our own cases are seeded without the method call.
void seed(nb::handle tc, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace) {
  // Both branches leave the same attributes on one of our own cases; the direct one merely saves a
  // method call for each case of a large document.
  if (is_own_case(tc))
    seed_case(tc, result, typename_, message, trace);
  else
    py::call_method(tc, names().seed, result, typename_, message, trace);
}

// case.success; for our own cases without the property call.
bool succeeded(nb::handle tc) {
  // Reads the stored word directly, which is what the `success` property of the class computes.
  // Other classes are asked through their attribute and may answer in their own way.
  if (is_own_case(tc)) return result_is(tc, names().success);
  return py::truthy(py::getattr(tc, names().success));
}

// Replays a recorded outcome; no test code is executed. The sequence follows the unittest
// protocol: startTest raises testsRun, one add method files the outcome, stopTest closes the case.
// A result that matches none of the four words is counted by startTest and filed nowhere.
nb::object run_case(nb::handle self, nb::handle given) {
  const Names &n = names();
  nb::object tr = nb::borrow(given);
  // Without a result object, a new one is made from the case's TR_CLASS and returned, so the
  // caller can still read the outcome.
  if (!py::truthy(tr)) tr = py::call(py::getattr(self, n.TR_CLASS));
  py::call_method(tr, n.startTest, self);
  nb::object result = py::getattr(self, n.result);
  if (py::equal(result, n.success)) {
    py::call_method(tr, n.addSuccess, self);
  } else if (py::equal(result, n.skip)) {
    // The raw pointers come from temporaries that live until the end of this full expression, so
    // they remain valid while the text is formatted. A type "Skip" with text "no network" gives
    // "Skip: no network".
    nb::object reason = py::check(PyUnicode_FromFormat("%S: %S", py::getattr(self, n.typename_).ptr(),
                                                       py::call_method(self, n._textMessage).ptr()));
    py::call_method(tr, n.addSkip, self, reason);
  } else if (py::equal(result, n.error) || py::equal(result, n.fail)) {
    bool error = py::equal(result, n.error);
    // A pair of type name and text stands where unittest expects exception information. It can be
    // stored because TestResult overrides `_exc_info_to_string`, the method that unittest's
    // addError and addFailure use to turn this value into text.
    nb::object err = nb::make_tuple(py::getattr(self, n.typename_), py::call_method(self, n._textMessage));
    py::call_method(tr, error ? n.addError : n.addFailure, self, err);
  }
  py::call_method(tr, n.stopTest, self);
  return tr;
}

// Needs TestResult to be defined already. The class keeps what was read from the document as plain
// attributes, and its properties derive their answers from those attributes on each access.
void define_test_case(nb::handle unittest) {
  nb::object base = unittest.attr("TestCase");
  base_case_init = nb::object(base.attr("__init__")).release();
  core::ClassBuilder b(module, "TestCase", {base}, "One xUnit test case, replayed with its recorded outcome.");
  // Consulted by run_case when no result object is given. As a class attribute it can be replaced
  // in a subclass.
  b.attr("TR_CLASS", TestResult);
  // Class-level defaults, so a case whose element holds no output can still be read by `stdall`.
  // The walk sets instance attributes over them when there is output.
  b.attr("stdout", nb::none());
  b.attr("stderr", nb::none());
  b.def("__init__", "self, classname, methodname", [](core::Args &a) -> nb::object {
    const Names &n = names();
    // Only the instance is passed, so unittest falls back to its default method name "runTest",
    // which is defined below. The recorded method name is kept apart in `methodname` and need not
    // exist as a method.
    py::call(base_case_init, a[0]);
    py::setattr(a[0], n.classname, a[1]);
    py::setattr(a[0], n.methodname, a[2]);
    return nb::none();
  });
  // Gives "test_add (pkg.CalcTest)" for method test_add of class pkg.CalcTest, the form that
  // unittest reports traditionally use.
  b.def("__str__", "self", [](core::Args &a) -> nb::object {
    const Names &n = names();
    return py::check(PyUnicode_FromFormat("%S (%S)", py::getattr(a[0], n.methodname).ptr(),
                                          py::getattr(a[0], n.classname).ptr()));
  });
  b.def("__repr__", "self", [](core::Args &a) -> nb::object {
    const Names &n = names();
    return py::check(PyUnicode_FromFormat("<%S testMethod=%S>", py::getattr(a[0], n.classname).ptr(),
                                          py::getattr(a[0], n.methodname).ptr()));
  });
  // Hashes the type together with the recorded class and method names. The default unittest hash
  // rests on the method name given to its constructor, which is "runTest" for each case here and
  // would put them all under one value.
  b.def("__hash__", "self", [](core::Args &a) -> nb::object {
    const Names &n = names();
    nb::object key = nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(a[0].ptr()))),
                                    py::getattr(a[0], n.classname), py::getattr(a[0], n.methodname));
    Py_hash_t h = PyObject_Hash(key.ptr());
    // PyObject_Hash signals failure with -1, for instance when an attribute is unhashable; the
    // pending exception is then passed on.
    if (h == -1 && PyErr_Occurred()) py::fail();
    return py::check(PyLong_FromSsize_t(h));
  });
  // Joins class and method with a dot, so test_add of pkg.CalcTest has the id
  // "pkg.CalcTest.test_add".
  b.def("id", "self", [](core::Args &a) -> nb::object {
    const Names &n = names();
    return py::check(PyUnicode_FromFormat("%S.%S", py::getattr(a[0], n.classname).ptr(),
                                          py::getattr(a[0], n.methodname).ptr()));
  });
  // Only the result is required; the details default to None, which suits a success. Calling it
  // again overwrites the earlier outcome completely.
  b.def("seed", "self, result, typename=None, message=None, trace=None", [](core::Args &a) -> nb::object {
    seed_case(a[0], a[1], a[2], a[3], a[4]);
    return nb::none();
  });
  b.def("run", "self, tr=None", [](core::Args &a) -> nb::object { return run_case(a[0], a[1]); });
  b.def("_textMessage", "self", [](core::Args &a) -> nb::object { return text_message(a[0]); });
  // Builds the text in two stages, so that type and message share a line: "ValueError: bad", a
  // blank line, then the trace. With nothing recorded the answer is None, as in text_message.
  b.property("alltext", [](core::Args &a) -> nb::object {
    const Names &n = names();
    nb::object head = py::join_truthy(": ", {py::getattr(a[0], n.typename_), py::getattr(a[0], n.message)});
    nb::object text = py::join_truthy("\n\n", {head, py::getattr(a[0], n.trace)});
    return py::truthy(text) ? text : nb::none();
  });
  // Nothing to prepare or clean up, since replaying a case runs no test code.
  b.def("setUp", "self", [](core::Args &) -> nb::object { return nb::none(); });
  b.def("tearDown", "self", [](core::Args &) -> nb::object { return nb::none(); });
  // Calls run without a result object, so the outcome goes into a new one that is dropped
  // afterwards. It exists as the method that the base constructor looks for.
  b.def("runTest", "self", [](core::Args &a) -> nb::object {
    py::call_method(a[0], names().run);
    return nb::none();
  });
  // Takes the part after the last dot: "pkg.sub.CalcTest" gives "CalcTest". A name without a dot
  // yields a single part and is returned whole.
  b.property("basename", [](core::Args &a) -> nb::object {
    nb::object classname = py::getattr(a[0], names().classname);
    nb::object parts = classname.attr("rsplit")(".", 1);
    return parts[-1];
  });
  b.property("success", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().success)); });
  b.property("skipped", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().skip)); });
  b.property("failed", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().fail)); });
  b.property("errored", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().error)); });
  // A skipped case counts as good, next to a successful one.
  b.property("good", [](core::Args &a) -> nb::object {
    return nb::bool_(result_is(a[0], names().skip) || result_is(a[0], names().success));
  });
  // The exact complement of `good`, so a result word outside the four known ones counts as bad
  // even though `failed` and `errored` are both false for it.
  b.property("bad", [](core::Args &a) -> nb::object {
    return nb::bool_(!(result_is(a[0], names().skip) || result_is(a[0], names().success)));
  });
  b.property("stdall", [](core::Args &a) -> nb::object {
    return py::join_truthy("\n", {py::getattr(a[0], names().stdout_), py::getattr(a[0], names().stderr_)});
  });
  TestCase = b.finish().release();
}

// Adds to the unittest suite what the document records beside the cases: properties and captured
// output. The name, package and timestamp are attached later by Walk::parse_testsuite.
void define_test_suite(nb::handle unittest) {
  nb::object base = unittest.attr("TestSuite");
  base_suite_init = nb::object(base.attr("__init__")).release();
  core::ClassBuilder b(module, "TestSuite", {base}, "The test cases of one xUnit suite, with its properties.");
  b.def("__init__", "self, *args, **kwargs", [](core::Args &a) -> nb::object {
    const Names &n = names();
    // The base constructor is an unbound function, so the instance has to lead the positional
    // arguments. The caller's own arguments follow unchanged.
    nb::list args;
    args.append(a[0]);
    for (nb::handle h : a.varargs()) args.append(h);
    nb::dict kwargs;
    for (auto [k, v] : a.varkw()) kwargs[k] = v;
    py::check(PyObject_Call(base_suite_init.ptr(), nb::tuple(args).ptr(), kwargs.ptr()));
    // A new dictionary for each instance. Held as a class attribute it would be shared, and the
    // properties of one suite would show up in the others.
    py::setattr(a[0], n.properties, nb::dict());
    py::setattr(a[0], n.stdout_, nb::none());
    py::setattr(a[0], n.stderr_, nb::none());
    return nb::none();
  });
  // Replays the members into `tr` and returns None; the caller keeps the result object. The
  // suite's inherited run method is not used: unittest's version drops each test once it has run,
  // whereas parse_script_sections iterates over the same suite again afterwards and needs the
  // cases.
  b.def("get_tr", "self, tr", [](core::Args &a) -> nb::object {
    nb::object it = py::check(PyObject_GetIter(a[0].ptr()));
    // PyIter_Next returns null both at the end and on an error. The check after the loop tells the
    // two apart, so an exception during iteration is not taken for a normal finish.
    while (PyObject *next = PyIter_Next(it.ptr())) {
      nb::object member = nb::steal(next);
      if (is_own_case(member))
        run_case(member, a[1]);
      else
        py::call_method(member, names().run, a[1]);
    }
    if (PyErr_Occurred()) py::fail();
    return nb::none();
  });
  TestSuite = b.finish().release();
}

// --- reading the document ----------------------------------------------------

// A `time` attribute that is empty or blank means no time.
bool blank(std::string_view text) {
  // Empty text is settled first, which also makes the read of the first character below valid.
  if (text.empty()) return true;
  char c = text.front();
  // Shortcut for the common case: text that starts like a number cannot be blank, so "12.5" is
  // answered without making a Python string. Text such as "  " or " 3" goes on to strip(), which
  // finds the first blank and the second not.
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return false;
  nb::object stripped = py::call_method(vyrex::xml::to_str(text), names().strip);
  return PyUnicode_GET_LENGTH(stripped.ptr()) == 0;
}

// Reads one document for one reader object. Names are resolved to ids once in the constructor, so
// matching a node compares integers. Its methods call each other directly; what comes from the
// reader are the classes TS_CLASS, TC_CLASS and TR_CLASS, which is where a subclass can put in its
// own model.
struct Walk {
  nb::handle self;
  // Keeps the tree alive for the walk. It must stay declared before `doc`, because members are
  // initialised in declaration order and `doc` refers to what this pointer owns.
  std::shared_ptr<const Document> holder;
  const Document &doc;
  uint32_t t_testsuites, t_testsuite, t_testcase, t_properties, t_property, t_system_out, t_system_err,
      t_failure, t_error, t_skipped;
  uint32_t a_name, a_package, a_timestamp, a_time, a_classname, a_type, a_message, a_value;
  // Equal time texts give equal durations; most cases share a handful.
  std::unordered_map<std::string, nb::object> times;

  Walk(nb::handle reader, std::shared_ptr<const Document> d)
      : self(reader), holder(std::move(d)), doc(*holder) {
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

  // The npos test comes first so that an id without a real name behind it can match no node,
  // whatever the node's own tag is.
  bool is(uint32_t node, uint32_t tag) const { return tag != npos && doc.nodes[node].tag == tag; }

  nb::object attr(uint32_t node, uint32_t name) { return text_or_none(doc.attr(node, name)); }

  // el.attrib[key]: a missing attribute is a KeyError naming it.
  nb::object required(uint32_t node, uint32_t name, const char *key) {
    // Raises instead of returning None, so a case or property lacking its mandatory attribute
    // stops the load with the key in the exception.
    auto value = doc.attr(node, name);
    if (!value) {
      PyErr_SetObject(PyExc_KeyError, nb::str(key).ptr());
      py::fail();
    }
    return vyrex::xml::to_str(*value);
  }

  // Equal texts return the very same object, not just an equal one. parse_script_sections relies
  // on that identity to make each duration text once.
  nb::object time_of(uint32_t node) {
    auto text = doc.attr(node, a_time);
    if (!text || blank(*text)) return nb::none();
    // The key is the raw attribute text, so "1" and "1.0" get an entry each although their
    // durations are equal.
    std::string key(*text);
    auto it = times.find(key);
    if (it != times.end()) return it->second;
    nb::object value = to_timedelta(vyrex::xml::to_str(*text));
    times.emplace(std::move(key), value);
    return value;
  }

  // Neighbouring cases mostly share their class name: one text for a run of them.
  std::string last_class;
  nb::object last_class_text;
  nb::object class_name(std::string_view text) {
    // The validity test covers the first call, when no text has been made yet. After that a new
    // string is made only when the name differs from the previous one, so a run of fifty cases of
    // one class shares a single string.
    if (!last_class_text.is_valid() || text != last_class) {
      last_class.assign(text);
      last_class_text = vyrex::xml::to_str(text);
    }
    return last_class_text;
  }

  nb::object stripped_text(uint32_t node) {
    // Dereferences the optional without a test, so callers must have checked
    // nonempty(doc.text(node)) beforehand, as the ones below do.
    return py::call_method(vyrex::xml::to_str(*doc.text(node)), names().strip);
  }

  // Returns a list of (suite, result) pairs in document order. A `testsuites` root gives one pair
  // per child; another root is taken to be a single suite itself, and parse_testsuite rejects it
  // when it is not one.
  nb::list parse_root(uint32_t root) {
    nb::list suites;
    if (is(root, t_testsuites)) {
      for (uint32_t child : children(doc, root)) suites.append(parse_testsuite(child));
    } else {
      suites.append(parse_testsuite(root));
    }
    return suites;
  }

  // Builds the suite, fills it from the children, and only then replays it into a new result
  // object. The returned pair has a fixed order that later functions index: 0 is the suite, 1 is
  // the result.
  nb::object parse_testsuite(uint32_t el) {
    const Names &n = names();
    // Reached with a wrong tag when a `testsuites` root has a different child, or when the root is
    // neither kind. The load then ends with an AssertionError.
    if (!is(el, t_testsuite)) {
      PyErr_SetNone(PyExc_AssertionError);
      py::fail();
    }
    nb::object ts = py::call(py::getattr(self, n.TS_CLASS));
    // Set before the children are read, because a case without a class name borrows the suite's
    // name.
    py::setattr(ts, n.name, attr(el, a_name));
    py::setattr(ts, n.package, attr(el, a_package));
    auto timestamp = doc.attr(el, a_timestamp);
    // An empty timestamp is stored as None, unlike the name and package above, where an empty
    // attribute stays an empty string.
    py::setattr(ts, n.timestamp, nonempty(timestamp) ? text_or_none(timestamp) : nb::none());
    // Goes through the children once in document order; tags not tested here are ignored. Output
    // elements with no text leave the None set by the constructor.
    for (uint32_t child : children(doc, el)) {
      if (is(child, t_testcase)) parse_testcase(child, ts);
      if (is(child, t_properties)) parse_properties(child, ts);
      if (is(child, t_system_out) && nonempty(doc.text(child))) py::setattr(ts, n.stdout_, stripped_text(child));
      if (is(child, t_system_err) && nonempty(doc.text(child))) py::setattr(ts, n.stderr_, stripped_text(child));
    }
    // The replay has to wait until the loop has added the last case, since the counters are taken
    // from what the suite holds at this point.
    nb::object tr = py::call(py::getattr(self, n.TR_CLASS));
    py::call_method(ts, n.get_tr, tr);
    // The duration is the one stated on the suite element, not a sum over the cases. It is None
    // when the attribute is missing or blank.
    py::setattr(tr, n.time, time_of(el));
    return nb::make_tuple(ts, tr);
  }

  // Adds exactly one case to the suite, however many outcome children the element has. It starts
  // as a success; each failure, error or skip child replaces it with a new case, so the last one
  // decides. For a failure with message "a" followed by an error with only text "b", the case is
  // an error with message "a" and trace "b".
  void parse_testcase(uint32_t el, nb::handle ts) {
    const Names &n = names();
    auto given = doc.attr(el, a_classname);
    // An absent or empty class name falls back to the suite's name.
    nb::object classname = nonempty(given) ? class_name(*given) : py::getattr(ts, n.name);
    nb::object tc_class = py::getattr(self, n.TC_CLASS);
    nb::object tc = py::call(tc_class, classname, required(el, a_name, "name"));
    // Text directly inside the element is kept as the trace of a successful case. A later outcome
    // child does not inherit it, since `text` below starts as None.
    auto own_text = doc.text(el);
    nb::object trace = nonempty(own_text) ? text_or_none(own_text) : nb::none();
    seed(tc, n.success, nb::none(), nb::none(), trace);
    // Computed once from the element and set on each replacement case too, as the time belongs to
    // the test case and not to the failure child.
    nb::object time = time_of(el);
    py::setattr(tc, n.time, time);

    // A failure, error or skip replaces the case; its message and text carry
    // over to a later one that lacks them.
    nb::object message = nb::none(), text = nb::none();
    for (uint32_t child : children(doc, el)) {
      // A default handle is null, so `word` stays invalid unless one of the three outcome tags
      // matches.
      nb::handle word;
      if (is(child, t_failure)) word = n.fail;
      else if (is(child, t_error)) word = n.error;
      else if (is(child, t_skipped)) word = n.skip;
      if (word.is_valid()) {
        tc = py::call(py::getattr(self, n.TC_CLASS), classname, required(el, a_name, "name"));
        // Unlike message and text, the type is not carried over: an outcome child without the
        // attribute gets None.
        nb::object type = attr(child, a_type);
        auto child_message = doc.attr(child, a_message);
        if (nonempty(child_message)) message = vyrex::xml::to_str(*child_message);
        auto child_text = doc.text(child);
        if (nonempty(child_text)) text = vyrex::xml::to_str(*child_text);
        seed(tc, word, type, message, text);
        py::setattr(tc, n.time, time);
      }
      if (is(child, t_system_out) && nonempty(doc.text(child))) py::setattr(tc, n.stdout_, stripped_text(child));
      if (is(child, t_system_err) && nonempty(doc.text(child))) py::setattr(tc, n.stderr_, stripped_text(child));
    }
    // Done after the loop because `tc` may be replaced until then; added earlier, the suite would
    // hold a case with a superseded outcome.
    py::call_method(ts, n.addTest, tc);
  }

  // Copies name and value pairs into the suite's dictionary. Several `properties` elements in one
  // suite fill the same dictionary, so the duplicate test below reaches across them too.
  void parse_properties(uint32_t el, nb::handle ts) {
    for (uint32_t child : children(doc, el)) {
      if (!is(child, t_property)) continue;
      nb::object properties = py::getattr(ts, names().properties);
      nb::object name = required(child, a_name, "name");
      // A repeated name raises AssertionError instead of letting the later value overwrite the
      // earlier one.
      if (py::contains(properties, name)) {
        PyErr_SetNone(PyExc_AssertionError);
        py::fail();
      }
      nb::object value = required(child, a_value, "value");
      if (PyObject_SetItem(properties.ptr(), name.ptr(), value.ptr()) < 0) py::fail();
    }
  }
};

// --- the results mapping -------------------------------------------------------

nb::dict init_summary() {
  // Starts each counter at zero, so consumers find the full set of keys. The functions here later
  // set the total, applicable, error, fail, skip and pass counters; never_ran, block, passx and
  // unknown stay zero.
  const Names &n = names();
  nb::dict s;
  nb::object zero = nb::int_(0);
  for (nb::handle key : {n.k_error, n.k_fail, n.k_skip, n.k_pass, n.k_never_ran, n.k_block, n.k_passx, n.k_unknown,
                         n.k_total_tasks, n.k_applicable_tasks})
    py::set_item(s, key, zero);
  return s;
}

// root.get(name), for any element-tree-like root
nb::object root_attr(nb::handle root, const char *name) {
  // Uses the get method, which returns None for a missing attribute, and so works with elements of
  // other tree libraries passed in from Python.
  return py::call_method(root, names().get, nb::str(name));
}

// Sums held as Python integers, starting at zero so that a document without suites still gives
// usable counters.
struct Replayed {
  nb::object total = nb::int_(0), error = nb::int_(0), fail = nb::int_(0), skip = nb::int_(0);
};

// Adds up the unittest result objects over the suites. Two suites with 3 and 5 tests, and one
// failure in the second, give a total of 8 and a fail count of 1.
Replayed replayed(nb::handle suites) {
  const Names &n = names();
  Replayed r;
  for (nb::handle entry : nb::iter(suites)) {
    // Index 1 of the pair is the result object; see parse_testsuite.
    nb::object tr = py::item(entry, nb::int_(1));
    r.total = py::add(r.total, py::getattr(tr, n.testsRun));
    r.error = py::add(r.error, py::len(py::getattr(tr, n.errors)));
    r.fail = py::add(r.fail, py::len(py::getattr(tr, n.failures)));
    r.skip = py::add(r.skip, py::len(py::getattr(tr, n.skipped)));
  }
  return r;
}

void finish_summary(nb::dict s, nb::handle total, nb::handle error, nb::handle fail, nb::handle skip) {
  const Names &n = names();
  py::set_item(s, n.k_total_tasks, total);
  py::set_item(s, n.k_error, error);
  py::set_item(s, n.k_fail, fail);
  py::set_item(s, n.k_skip, skip);
  py::set_item(s, n.k_applicable_tasks, total);
  // Passes are not counted anywhere but derived as what remains: total 10 with 1 error, 2 failures
  // and 3 skips gives 4.
  py::set_item(s, n.k_pass, py::sub(py::sub(py::sub(total, error), fail), skip));
}

// The job's counters come from the root's attributes when it states `tests`;
// a counter that the root leaves out (and `skip`, also written `skipped`)
// comes from the replayed cases, so that no failure passes for a success.
nb::object organize_summary(nb::handle root, nb::handle suites) {
  nb::dict s = init_summary();
  nb::object tests = root_attr(root, "tests");
  // Needed in both branches: as the whole answer when the root states no `tests`, and as fallback
  // for single counters when it does.
  Replayed r = replayed(suites);
  if (tests.is_none()) {
    finish_summary(s, r.total, r.error, r.fail, r.skip);
    return s;
  }
  // Returns the first listed attribute that is present, converted to an integer. The order matters
  // for skips: `skip` wins over `skipped` when a root has both.
  auto counter = [&](std::initializer_list<const char *> attrs, nb::handle fallback) -> nb::object {
    for (const char *name : attrs) {
      nb::object value = root_attr(root, name);
      if (!value.is_none()) return py::to_int(value);
    }
    return nb::borrow(fallback);
  };
  // Example: a root with tests="5" and failures="1" but no `errors`, while the replay found one
  // error and no skip, gives error 1, fail 1, skip 0 and therefore pass 3.
  nb::object total = py::to_int(tests);
  nb::object error = counter({"errors"}, r.error);
  nb::object fail = counter({"failures"}, r.fail);
  nb::object skip = counter({"skip", "skipped"}, r.skip);
  finish_summary(s, total, error, fail, skip);
  return s;
}

nb::object text_of_file(nb::handle archive) { return py::str(archive.attr("file")); }

// Fills in defaults first and then lets the root's time and the suites' properties replace some of
// them, so the mapping has the same keys however little the document states.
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
  py::set_item(meta, n.k_archive_location, text_of_file(self.attr("archive")));
  // Copies the suite name as it stands at this point, so the entry above has to be set first.
  py::set_item(meta, n.k_job, py::item(meta, n.k_suite_name));
  py::set_item(meta, n.k_related_id, self.attr("related_id"));
  py::set_item(meta, n.k_component, self.attr("component"));
  py::set_item(meta, n.k_branch, self.attr("branch"));
  py::set_item(meta, n.k_created_by, self.attr("created_by"));
  py::set_item(meta, n.k_meta_info, self.attr("meta_info"));

  nb::object time = root_attr(root, "time");
  // A blank time is treated like a missing one, which leaves the default run time in place and
  // keeps blank text away from the number conversion.
  if (!time.is_none() && !py::truthy(py::call_method(time, n.strip))) time = nb::none();
  // The text is that of a Python timedelta: "75.4" is cut to 75 seconds and becomes "0:01:15",
  // with a single hour digit unlike the default "00:00:00".
  if (!time.is_none()) py::set_item(meta, n.k_run_time, py::str(to_timedelta(time)));

  for (nb::handle entry : nb::iter(suites)) {
    nb::object ts = py::item(entry, nb::int_(0));
    nb::object properties = py::getattr(ts, n.properties);
    nb::object timestamp = py::getattr(ts, n.timestamp);
    // The first suite with a timestamp sets the start time, and the first submitter found is kept
    // in the same manner. The stop time below has no such guard, so the last suite that states one
    // wins.
    if (!py::truthy(py::item(meta, n.k_start_time)) && py::truthy(timestamp))
      py::set_item(meta, n.k_start_time, timestamp);
    if (!py::truthy(py::item(meta, n.k_submitter)) && py::contains(properties, n.submitter))
      py::set_item(meta, n.k_submitter, py::item(properties, n.submitter));
    if (py::contains(properties, n.stop_time)) py::set_item(meta, n.k_stop_time, py::item(properties, n.stop_time));
  }
  return meta;
}

// The first word of a suite's `script` property, split into directory and
// file name. A blank property names no script.
struct ScriptWord {
  // The three texts are left null while `present` is false, so callers must test that flag before
  // using them.
  nb::object word, name, path;
  bool present = false;
};

ScriptWord script_word(nb::handle properties) {
  const Names &n = names();
  ScriptWord w;
  // Absent property and blank property end the same way, with `present` still false.
  if (!py::contains(properties, n.script)) return w;
  // Splitting on whitespace gives an empty list for blank text, which is why the length is tested
  // before the first word is taken.
  nb::object words = py::call_method(py::item(properties, n.script), n.split);
  if (PyObject_Length(words.ptr()) == 0) return w;
  w.word = py::item(words, nb::int_(0));
  // For "tests/calc.py --fast" the word is "tests/calc.py", the path "tests" and the name
  // "calc.py". A word without a directory part gives an empty path.
  nb::object parts = global("os").attr("path").attr("split")(w.word);
  w.path = parts[0];
  w.name = parts[1];
  w.present = true;
  return w;
}

nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
  // Only a missing key leads to the fallback; a key that is present with an empty value returns
  // that value.
  return py::contains(mapping, key) ? py::item(mapping, key) : nb::borrow(fallback);
}

// Describes one suite as a task. Its id is the suite's name, while name and path come from the
// `script` property or are both the reader's BLANK.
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

// Adds 1 to the reader's section counter and returns (number, its text).
std::pair<nb::object, nb::object> next_number(nb::handle self) {
  const Names &n = names();
  // The counter lives on the reader, so numbering runs on from one suite to the next instead of
  // starting over. It is raised before use: a stored 0 yields the pair 1 and "1".
  nb::object number = py::add(py::getattr(self, n._sequence_number), nb::int_(1));
  py::setattr(self, n._sequence_number, number);
  return {number, py::str(number)};
}

nb::object duration_text(nb::handle time, nb::handle fallback) {
  // A zero timedelta is false in Python, so a case of 0.3 seconds, cut to zero, gets the fallback
  // just as a missing time does. A duration of 75 seconds gives "0:01:15".
  return py::truthy(time) ? py::str(time) : nb::borrow(fallback);
}

// Returns a flat list: the suite's own record first, then one record per case in suite order. With
// the counter at 0, a suite of two cases gets the numbers 1, 2 and 3, and both cases carry parent
// id "1" and parents [1].
nb::object parse_script_sections(nb::handle self, nb::handle script) {
  const Names &n = names();
  nb::object ts = py::item(script, nb::int_(0));
  nb::object tr = py::item(script, nb::int_(1));
  nb::object properties = py::getattr(ts, n.properties);
  ScriptWord w = script_word(properties);
  nb::object blank_text = py::getattr(self, n.BLANK);
  nb::object zero_duration = nb::str("00:00:00");
  // Read from the suite's properties and used for the suite and its cases alike, as is the source
  // file below.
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
  // Taken before the template is built and before the cases are numbered: the suite must have the
  // lower number, and its id goes into each case record as parent.
  auto [suite_number, suite_id] = next_number(self);
  py::set_item(suite, n.k_sequence_number, suite_number);
  py::set_item(suite, n.k_id, suite_id);
  py::set_item(suite, n.k_steps, empty);
  sections.append(suite);

  nb::object passed = nb::str("passed"), testcase = nb::str("testcase"), description = nb::str("Test Case Section");
  // Holds the full set of keys in their final order. None marks values to be filled in per case,
  // except the start and stop times, which stay None.
  nb::dict case_template;
  // The pairs hold borrowed handles, so the values are named locals, cached names or None that
  // outlive the list.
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
    nb::object tc = nb::steal(next);
    nb::object methodname = py::getattr(tc, n.methodname);
    nb::object time = py::getattr(tc, n.time);
    nb::object run_time;
    // Looks up by object address, which pays off because time_of returns one shared object for
    // equal time texts. It depends on the cases keeping their time objects alive during the loop,
    // so that an address is not used twice.
    if (auto found = duration_texts.find(time.ptr()); found != duration_texts.end()) {
      run_time = found->second;
    } else {
      run_time = duration_text(time, zero_duration);
      duration_texts.emplace(time.ptr(), run_time);
    }
    // The word "success" is reported as "passed"; the other result words go into the record
    // unchanged.
    nb::object result = succeeded(tc) ? passed : py::getattr(tc, n.result);
    // A copy of the template keeps the key order; only the case's own values change.
    nb::object record = py::check(PyDict_Copy(case_template.ptr()));
    py::set_item(record, n.k_run_time, run_time);
    py::set_item(record, n.k_section_name, methodname);
    py::set_item(record, n.k_section_id, methodname);
    py::set_item(record, n.k_result, result);
    // The template copy is shallow, so a list placed in the template would be shared by the
    // records. Each one gets its own, and changing one leaves the rest alone.
    nb::list parents;
    parents.append(suite_number);
    py::set_item(record, n.k_parents, parents);
    auto [number, id] = next_number(self);
    py::set_item(record, n.k_sequence_number, number);
    py::set_item(record, n.k_id, id);
    sections.append(record);
  }
  // Separates a failed iteration from a finished one, which would otherwise return a shortened
  // list without notice.
  if (PyErr_Occurred()) py::fail();
  return sections;
}

// Counts this suite from its replayed result alone; the counters stated on the document's root are
// used just for the job summary in organize_summary.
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
  py::set_item(s, n.k_pass, py::sub(py::sub(py::sub(total, error), fail), skip));
  return s;
}

void organize_scripts(nb::handle self, nb::handle suites) {
  const Names &n = names();
  nb::list scripts;
  // The list is stored in the results before it is filled, and the tasks are then appended to that
  // same list. If a suite raises, the tasks before it are already there.
  py::set_item(py::getattr(self, n.results), n.k_scripts, scripts);
  for (nb::handle entry : nb::iter(suites)) {
    nb::object meta = parse_script_meta(self, entry);
    // The one step of the three that advances the reader's counter, so section numbers follow the
    // order of the suites.
    nb::object sections = parse_script_sections(self, entry);
    nb::object summary = parse_script_summary(entry);
    nb::dict task;
    py::set_item(task, n.k_meta, meta);
    py::set_item(task, n.k_sections, sections);
    py::set_item(task, n.k_summary, summary);
    scripts.append(task);
  }
}

// Writes into the reader's existing `results` mapping instead of returning a new one. The suites
// must have been replayed already, because the counters are read from their result objects.
void organize_result(nb::handle self, nb::handle root, nb::handle suites, nb::handle format) {
  const Names &n = names();
  nb::object results = py::getattr(self, n.results);
  py::set_item(results, n.k_summary, organize_summary(root, suites));
  py::set_item(results, n.k_meta, organize_meta(self, root, suites, format));
  organize_scripts(self, suites);
}

// --- the reader ------------------------------------------------------------------

// Runs in the pool's worker process: parse the file and send the tree back.
nb::object load_document(core::Args &a) {
  // The tree cannot cross the process boundary as a C++ object, so it is serialised to bytes here
  // and rebuilt by Document::deserialize in parse().
  std::shared_ptr<Document> doc = vyrex::xml::load(a[0]);
  std::string data = doc->serialize();
  return nb::bytes(data.data(), data.size());
}

// Turns a Python element back into its document and node number, which is what Walk needs to start
// from that element.
Ref ref_of(nb::handle element) { return vyrex::xml::resolve<XunitTag>(element); }

// Loads in a worker, walks on the loop thread, fills the results and then hands over to the base
// class. The arguments are taken by value so that they live in the coroutine's frame while it is
// suspended.
core::Async parse(core::Args a) {
  nb::handle self = a[0];
  nb::object loop = global("asyncio").attr("get_running_loop")();
  nb::object path = global("os").attr("path").attr("join")(py::str(self.attr("archive").attr("dir")), "xunit.xml");
  // One job only, so one worker; the pool is shut down (waiting for its
  // worker) before the walk, also when the load failed.
  nb::object pool = global("concurrent").attr("futures").attr("ProcessPoolExecutor")(nb::arg("max_workers") = 1);
  nb::object data;
  try {
    // The executor sends the function to the worker by its module and name, so `_load_document`
    // has to remain a module-level attribute.
    data = co_await loop.attr("run_in_executor")(pool, global("_load_document"), path);
  } catch (...) {
    // A plain blocking call, since C++ allows no co_await inside a catch handler. The original
    // exception is then thrown on.
    pool.attr("shutdown")(nb::arg("wait") = true);
    throw;
  }
  pool.attr("shutdown")(nb::arg("wait") = true);

  // Created after the only co_await, so the coroutine does not suspend while it is held. It stays
  // in scope to the end, covering the rebuild, the walk and the organising step.
  py::GcPause pause;
  char *bytes;
  Py_ssize_t size;
  // Gives a pointer into `data` without copying, so `data` has to outlive the use of the bytes
  // below.
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) py::fail();
  std::shared_ptr<const Document> doc = Document::deserialize({bytes, static_cast<size_t>(size)});
  // Node 0 is the root. The wrapped element serves organize_result, which reads attributes through
  // `get`, while the walk works on the node number directly.
  nb::object root = vyrex::xml::wrap_element<XunitTag>({doc, 0});
  nb::list suites = Walk(self, doc).parse_root(0);
  organize_result(self, root, suites, nb::str("xunit"));
  // Comes last so that the base class finds the results already filled. Its return value is passed
  // on as it is.
  co_return core::super(XunitReader, self).attr("parse")();
}

// Exposes the steps as methods that can also be called one by one from Python. Needs the three
// model classes to be defined first, since they become its class attributes.
void define_xunit_reader(nb::handle base) {
  core::ClassBuilder b(module, "XunitReader", {base}, "Reads xUnit results (xunit.xml) into the results mapping.");
  b.attr("TC_CLASS", TestCase);
  b.attr("TS_CLASS", TestSuite);
  b.attr("TR_CLASS", TestResult);
  // Parses the file in the calling process, without a pool. parse() does not go through this
  // method.
  b.def("get_root", "self", [](core::Args &a) -> nb::object {
    nb::object path = global("os").attr("path").attr("join")(py::str(a[0].attr("archive").attr("dir")), "xunit.xml");
    return vyrex::xml::wrap_document<XunitTag>(vyrex::xml::load(path));
  });
  b.def_async("parse", "self", parse);
  // Each call makes its own Walk, so the caches for times and class names last for that one call.
  b.def("parse_root", "self, root", [](core::Args &a) -> nb::object {
    Ref r = ref_of(a[1]);
    return Walk(a[0], r.doc).parse_root(r.node);
  });
  b.def("parse_testsuite", "self, root", [](core::Args &a) -> nb::object {
    Ref r = ref_of(a[1]);
    return Walk(a[0], r.doc).parse_testsuite(r.node);
  });
  // Returns nothing; the case is added to the suite passed in, which must have an addTest method
  // and, for a case without a class name, a `name`.
  b.def("parse_testcase", "self, el, ts", [](core::Args &a) -> nb::object {
    Ref r = ref_of(a[1]);
    Walk(a[0], r.doc).parse_testcase(r.node, a[2]);
    return nb::none();
  });
  b.def("parse_properties", "self, el, ts", [](core::Args &a) -> nb::object {
    Ref r = ref_of(a[1]);
    Walk(a[0], r.doc).parse_properties(r.node, a[2]);
    return nb::none();
  });
  // Accepts as root an object with a `get` method and as suites the pairs that parse_root returns.
  b.def("organize_result", "self, root, test_suites_obj, _format", [](core::Args &a) -> nb::object {
    organize_result(a[0], a[1], a[2], a[3]);
    return nb::none();
  });
  b.def("_organize_summary", "self, root, test_suites_obj",
        [](core::Args &a) -> nb::object { return organize_summary(a[1], a[2]); });
  b.def("_organize_meta", "self, root, test_suites_obj, _format",
        [](core::Args &a) -> nb::object { return organize_meta(a[0], a[1], a[2], a[3]); });
  b.def("_organize_scripts", "self, test_suites_obj", [](core::Args &a) -> nb::object {
    organize_scripts(a[0], a[1]);
    return nb::none();
  });
  b.def("_parse_script_meta", "self, script",
        [](core::Args &a) -> nb::object { return parse_script_meta(a[0], a[1]); });
  b.def("_parse_script_sections", "self, script",
        [](core::Args &a) -> nb::object { return parse_script_sections(a[0], a[1]); });
  b.def("_parse_script_summary", "self, script",
        [](core::Args &a) -> nb::object { return parse_script_summary(a[1]); });
  b.def("_init_summary", "self", [](core::Args &) -> nb::object { return init_summary(); });
  XunitReader = b.finish().release();
}

}  // namespace

// The order matters: the module handle first, then the attributes that global() looks up, then the
// element types, and last the classes, each of which uses handles set by the ones before.
NB_MODULE(xunit_reader, m) {
  module = m;
  m.attr("os") = core::import("os");
  m.attr("math") = core::import("math");
  m.attr("asyncio") = core::import("asyncio");
  nb::object unittest = core::import("unittest");
  m.attr("unittest") = unittest;
  // Importing the package alone would not load its submodule. This line does, and so makes
  // `concurrent.futures` reachable through the `concurrent` attribute that parse() uses.
  core::import("concurrent.futures");
  m.attr("concurrent") = core::import("concurrent");
  m.attr("partial") = core::import_attr("functools", "partial");
  m.attr("timedelta") = core::import_attr("datetime", "timedelta");
  m.attr("ET") = core::import("xml.etree.ElementTree");
  nb::object base = reader_base::base_results_parser();
  m.attr("BaseResultsParser") = base;

  vyrex::xml::bind_tree_types<XunitTag>(m);
  core::def(m, "to_timedelta", "val", [](core::Args &a) -> nb::object { return to_timedelta(a[0]); },
            "Whole seconds of a number or numeric text as a timedelta; None for None and NaN.");
  define_test_result(unittest);
  define_test_case(unittest);
  define_test_suite(unittest);
  define_xunit_reader(base);
  // Registered under the name that parse() looks up and that the worker process uses to find the
  // function again.
  core::def(m, "_load_document", "path", load_document,
            "Parse an xUnit file and return its tree in transferable form (runs in a worker process).");
}
