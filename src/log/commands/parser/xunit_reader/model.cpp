// The test model of the xUnit reader: `TestCase`, `TestSuite` and `TestResult`
// over the interpreter's unit-test classes, so that replaying a suite counts
// and collects its cases as the unit-test machinery does.
#include "log/commands/parser/xunit_reader/model.hpp"

#include "core/pyclass.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"

#include <cmath>

namespace vyrex::xunit_reader {

// Defines the replay model as Python classes built at run time and kept in these handles. A case
// is constructed with its names, seeded with a recorded outcome, then run. Running executes no
// test code: it reports the stored outcome to a result object through the start, add and stop
// calls. A suite's `get_tr` feeds its members to one such object. `module` must be set before any
// define function runs, and `define_test_result` must come before `define_test_case`, which stores
// the finished result class as a class attribute.
core::Kept module, TestResult, TestCase, TestSuite, XunitReader;

namespace {
// The base constructors are kept as plain functions, so each `__init__` below calls them with
// `self` passed explicitly.
core::Kept base_case_init, base_suite_init;
}  // namespace

// to_timedelta(val): whole seconds of a number or numeric text; none for none
// and for not-a-number.
nb::object to_timedelta(nb::handle val) {
    if (val.is_none()) return nb::none();
    nb::object seconds = py::to_float(val);
    // Not-a-number has to be caught before the integer conversion, because Python cannot turn it
    // into an int.
    if (std::isnan(PyFloat_AS_DOUBLE(seconds.ptr()))) return nb::none();
    nb::object whole = py::to_int(seconds);
    return core::py::global(module, "timedelta")(nb::arg("seconds") = whole);
}

// The base `addError` and `addFailure` pass what they receive to `_exc_info_to_string` and store
// the string it returns. Overriding that one hook is enough to let `run_case` hand over a pair:
// ("ValueError", "bad") is stored as "ValueError: bad".
void define_test_result(nb::handle unittest) {
    core::ClassBuilder b(module, "TestResult", {unittest.attr("TestResult")},
                         "Result of replaying xUnit test cases; errors and failures are stored as text.");
    // The replay passes (type, text) instead of an exception record.
    b.def("_exc_info_to_string", "self, err, test",
          [](nb::handle, nb::handle err, nb::handle) -> nb::object { return py::join_truthy(": ", err); });
    // The replay calls these; reading the document directly stands in for them.
    b.relies_on({"startTest", "stopTest", "addSuccess", "addSkip", "addError", "addFailure"});
    TestResult = b.finish();
}

nb::object text_message(nb::handle self) {
    const Names& n = names();
    nb::object text = py::join_truthy("\n\n", {py::getattr(self, n.message), py::getattr(self, n.trace)});
    return py::truthy(text) ? text : nb::none();
}

// The outcome is whatever `seed` stored, compared by Python equality. The constructor sets no
// result, so a case must be seeded before it is run or asked for its outcome.
bool result_is(nb::handle self, nb::handle word) {
    return py::equal(py::getattr(self, names().result), word);
}

void seed_case(nb::handle self, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace) {
    const Names& n = names();
    py::setattr(self, n.result, result);
    py::setattr(self, n.typename_, typename_);
    py::setattr(self, n.message, message);
    py::setattr(self, n.trace, trace);
}

// The match is on the exact type, not on inheritance. A subclass may override `seed`, `run` or
// `success`, so it must fail this test and go through the ordinary Python call.
bool is_own_case(nb::handle obj) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(TestCase.ptr());
}

// case.seed(...); our own cases are seeded without the method call.
void seed(nb::handle tc, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace) {
    if (is_own_case(tc))
        seed_case(tc, result, typename_, message, trace);
    else
        py::call_method(tc, names().seed, result, typename_, message, trace);
}

// case.success; for our own cases without the property call.
bool succeeded(nb::handle tc) {
    // The same name serves twice: here as the outcome word compared with the result, below as the
    // name of the property to read.
    if (is_own_case(tc)) return result_is(tc, names().success);
    return py::truthy(py::getattr(tc, names().success));
}

nb::object run_case(nb::handle self, nb::handle given) {
    const Names& n = names();
    nb::object tr = nb::borrow(given);
    // Looked up through the case, so a subclass can supply another result class by redefining
    // `TR_CLASS`.
    if (!py::truthy(tr)) tr = py::call(py::getattr(self, n.TR_CLASS));
    // `startTest` and `stopTest` bracket the report whatever the outcome. A result that matches
    // none of the four words is still counted as run, but is added to no list.
    py::call_method(tr, n.startTest, self);
    nb::object result = py::getattr(self, n.result);
    if (py::equal(result, n.success)) {
        py::call_method(tr, n.addSuccess, self);
    } else if (py::equal(result, n.skip)) {
        // The temporaries whose pointers are passed here live until the full expression ends, so
        // the formatter reads valid objects. Type "Skip" with message "no db" and no trace gives
        // "Skip: no db".
        nb::object reason = py::check(PyUnicode_FromFormat("%S: %S", py::getattr(self, n.typename_).ptr(),
                                                           py::call_method(self, n._textMessage).ptr()));
        py::call_method(tr, n.addSkip, self, reason);
    } else if (py::equal(result, n.error) || py::equal(result, n.fail)) {
        bool error = py::equal(result, n.error);
        // A pair, not the usual exception triple, so a result object supplied by the caller must
        // accept that form, as `TestResult` above does.
        nb::object err = nb::make_tuple(py::getattr(self, n.typename_), py::call_method(self, n._textMessage));
        py::call_method(tr, error ? n.addError : n.addFailure, self, err);
    }
    py::call_method(tr, n.stopTest, self);
    return tr;
}

void define_test_case(nb::handle unittest) {
    nb::object base = unittest.attr("TestCase");
    base_case_init = base.attr("__init__");
    core::ClassBuilder b(module, "TestCase", {base}, "One xUnit test case, replayed with its recorded outcome.");
    b.attr("TR_CLASS", TestResult);
    // Class-level defaults let `stdall` work on a case that was never given any output.
    b.attr("stdout", nb::none());
    b.attr("stderr", nb::none());
    b.def("__init__", "self, classname, methodname",
          [](nb::handle self, nb::handle classname, nb::handle methodname) -> nb::object {
              const Names& n = names();
              // Called without a method name, so the base settles on `runTest`. The recorded name
              // is kept separately in `methodname` and need not exist as a method.
              py::call(base_case_init, self);
              py::setattr(self, n.classname, classname);
              py::setattr(self, n.methodname, methodname);
              return nb::none();
          });
    b.def("__str__", "self", [](nb::handle self) -> nb::object {
        const Names& n = names();
        return py::check(PyUnicode_FromFormat("%S (%S)", py::getattr(self, n.methodname).ptr(),
                                              py::getattr(self, n.classname).ptr()));
    });
    b.def("__repr__", "self", [](nb::handle self) -> nb::object {
        const Names& n = names();
        return py::check(PyUnicode_FromFormat("<%S testMethod=%S>", py::getattr(self, n.classname).ptr(),
                                              py::getattr(self, n.methodname).ptr()));
    });
    // Only the type and the two names enter the hash, so seeding a case does not change it, while
    // renaming one already held in a set or dict would.
    b.def("__hash__", "self", [](nb::handle self) -> nb::object {
        const Names& n = names();
        nb::object key = nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                                        py::getattr(self, n.classname), py::getattr(self, n.methodname));
        Py_hash_t h = PyObject_Hash(key.ptr());
        if (h == -1 && PyErr_Occurred()) py::raise_current();
        return py::check(PyLong_FromSsize_t(h));
    });
    b.def("id", "self", [](nb::handle self) -> nb::object {
        const Names& n = names();
        return py::check(
            PyUnicode_FromFormat("%S.%S", py::getattr(self, n.classname).ptr(), py::getattr(self, n.methodname).ptr()));
    });
    b.def("seed", "self, result, typename=None, message=None, trace=None",
          [](nb::handle self, nb::handle result, nb::handle typename_, nb::handle message,
             nb::handle trace) -> nb::object {
              seed_case(self, result, typename_, message, trace);
              return nb::none();
          });
    b.def("run", "self, tr=None", [](nb::handle self, nb::handle tr) -> nb::object { return run_case(self, tr); });
    b.def("_textMessage", "self", [](nb::handle self) -> nb::object { return text_message(self); });
    b.property("alltext", [](nb::handle self) -> nb::object {
        const Names& n = names();
        nb::object head = py::join_truthy(": ", {py::getattr(self, n.typename_), py::getattr(self, n.message)});
        nb::object text = py::join_truthy("\n\n", {head, py::getattr(self, n.trace)});
        return py::truthy(text) ? text : nb::none();
    });
    b.def("setUp", "self", [](nb::handle) -> nb::object { return nb::none(); });
    b.def("tearDown", "self", [](nb::handle) -> nb::object { return nb::none(); });
    // Runs against a fresh result that is then dropped. `run` never calls back into `runTest`, so
    // the two cannot recurse.
    b.def("runTest", "self", [](nb::handle self) -> nb::object {
        py::call_method(self, names().run);
        return nb::none();
    });
    b.property("basename", [](nb::handle self) -> nb::object {
        nb::object classname = py::getattr(self, names().classname);
        // Splits at the last dot only: "pkg.mod.TestA" gives "TestA", and a name without a dot is
        // returned whole.
        nb::object parts = classname.attr("rsplit")(".", 1);
        return parts[-1];
    });
    b.property("success", [](nb::handle self) -> nb::object { return nb::bool_(result_is(self, names().success)); });
    b.property("skipped", [](nb::handle self) -> nb::object { return nb::bool_(result_is(self, names().skip)); });
    b.property("failed", [](nb::handle self) -> nb::object { return nb::bool_(result_is(self, names().fail)); });
    b.property("errored", [](nb::handle self) -> nb::object { return nb::bool_(result_is(self, names().error)); });
    b.property("good", [](nb::handle self) -> nb::object {
        return nb::bool_(result_is(self, names().skip) || result_is(self, names().success));
    });
    // The exact negation of `good`, so an unrecognised outcome is bad even though neither `failed`
    // nor `errored` holds.
    b.property("bad", [](nb::handle self) -> nb::object {
        return nb::bool_(!(result_is(self, names().skip) || result_is(self, names().success)));
    });
    b.property("stdall", [](nb::handle self) -> nb::object {
        return py::join_truthy("\n", {py::getattr(self, names().stdout_), py::getattr(self, names().stderr_)});
    });
    TestCase = b.finish();
}

void define_test_suite(nb::handle unittest) {
    nb::object base = unittest.attr("TestSuite");
    base_suite_init = base.attr("__init__");
    core::ClassBuilder b(module, "TestSuite", {base}, "The test cases of one xUnit suite, with its properties.");
    b.relies_on({"addTest", "__iter__"});
    b.def("__init__", "self, *args, **kwargs", [](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
        const Names& n = names();
        nb::list call_args = py::new_list();
        call_args.append(self);
        for (nb::handle h : args) call_args.append(h);
        // The base constructor adds the given tests itself, so an overridden `addTest` runs before
        // the three attributes below are set.
        py::check(PyObject_Call(base_suite_init.ptr(), nb::tuple(call_args).ptr(), kwargs.ptr()));
        // A new dict for each suite, so that suites do not share properties.
        py::setattr(self, n.properties, py::new_dict());
        py::setattr(self, n.stdout_, nb::none());
        py::setattr(self, n.stderr_, nb::none());
        return nb::none();
    });
    // Outcomes are gathered in `tr`, and nothing is returned. Pass a real result object: with
    // none, each plain case would create its own and its report would be lost. Nested suites and
    // subclassed cases are run through their own `run` method.
    b.def("get_tr", "self, tr", [](nb::handle self, nb::handle tr) -> nb::object {
        nb::object it = py::check(PyObject_GetIter(self.ptr()));
        while (PyObject* next = PyIter_Next(it.ptr())) {
            nb::object member = nb::steal(next);
            if (is_own_case(member))
                run_case(member, tr);
            else
                py::call_method(member, names().run, tr);
        }
        // `PyIter_Next` returns null both at the end and on an error, so only this check keeps a
        // failed iteration from passing as a complete one.
        if (PyErr_Occurred()) py::raise_current();
        return nb::none();
    });
    TestSuite = b.finish();
}

}  // namespace vyrex::xunit_reader
