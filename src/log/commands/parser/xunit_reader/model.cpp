// The test model of the xUnit reader: `TestCase`, `TestSuite` and `TestResult`
// over the interpreter's unit-test classes, so that replaying a suite counts
// and collects its cases as the unit-test machinery does.
#include "log/commands/parser/xunit_reader/model.hpp"

#include "core/pyclass.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"

#include <cmath>

namespace vyrex::xunit_reader {

nb::handle module, TestResult, TestCase, TestSuite, XunitReader;

namespace {
nb::handle base_case_init, base_suite_init;
}  // namespace

// to_timedelta(val): whole seconds of a number or numeric text; none for none
// and for not-a-number.
nb::object to_timedelta(nb::handle val) {
  if (val.is_none()) return nb::none();
  nb::object seconds = py::to_float(val);
  if (std::isnan(PyFloat_AS_DOUBLE(seconds.ptr()))) return nb::none();
  nb::object whole = py::to_int(seconds);
  return global("timedelta")(nb::arg("seconds") = whole);
}

void define_test_result(nb::handle unittest) {
  core::ClassBuilder b(module, "TestResult", {unittest.attr("TestResult")},
                       "Result of replaying xUnit test cases; errors and failures are stored as text.");
  // The replay passes (type, text) instead of an exception record.
  b.def("_exc_info_to_string", "self, err, test",
        [](core::Args &a) -> nb::object { return py::join_truthy(": ", a[1]); });
  TestResult = b.finish().release();
}

nb::object text_message(nb::handle self) {
  const Names &n = names();
  nb::object text = py::join_truthy("\n\n", {py::getattr(self, n.message), py::getattr(self, n.trace)});
  return py::truthy(text) ? text : nb::none();
}

bool result_is(nb::handle self, nb::handle word) { return py::equal(py::getattr(self, names().result), word); }

void seed_case(nb::handle self, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace) {
  const Names &n = names();
  py::setattr(self, n.result, result);
  py::setattr(self, n.typename_, typename_);
  py::setattr(self, n.message, message);
  py::setattr(self, n.trace, trace);
}

bool is_own_case(nb::handle obj) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(TestCase.ptr()); }

// case.seed(...); our own cases are seeded without the method call.
void seed(nb::handle tc, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace) {
  if (is_own_case(tc))
    seed_case(tc, result, typename_, message, trace);
  else
    py::call_method(tc, names().seed, result, typename_, message, trace);
}

// case.success; for our own cases without the property call.
bool succeeded(nb::handle tc) {
  if (is_own_case(tc)) return result_is(tc, names().success);
  return py::truthy(py::getattr(tc, names().success));
}

nb::object run_case(nb::handle self, nb::handle given) {
  const Names &n = names();
  nb::object tr = nb::borrow(given);
  if (!py::truthy(tr)) tr = py::call(py::getattr(self, n.TR_CLASS));
  py::call_method(tr, n.startTest, self);
  nb::object result = py::getattr(self, n.result);
  if (py::equal(result, n.success)) {
    py::call_method(tr, n.addSuccess, self);
  } else if (py::equal(result, n.skip)) {
    nb::object reason = py::check(PyUnicode_FromFormat("%S: %S", py::getattr(self, n.typename_).ptr(),
                                                       py::call_method(self, n._textMessage).ptr()));
    py::call_method(tr, n.addSkip, self, reason);
  } else if (py::equal(result, n.error) || py::equal(result, n.fail)) {
    bool error = py::equal(result, n.error);
    nb::object err = nb::make_tuple(py::getattr(self, n.typename_), py::call_method(self, n._textMessage));
    py::call_method(tr, error ? n.addError : n.addFailure, self, err);
  }
  py::call_method(tr, n.stopTest, self);
  return tr;
}

void define_test_case(nb::handle unittest) {
  nb::object base = unittest.attr("TestCase");
  base_case_init = nb::object(base.attr("__init__")).release();
  core::ClassBuilder b(module, "TestCase", {base}, "One xUnit test case, replayed with its recorded outcome.");
  b.attr("TR_CLASS", TestResult);
  b.attr("stdout", nb::none());
  b.attr("stderr", nb::none());
  b.def("__init__", "self, classname, methodname", [](core::Args &a) -> nb::object {
    const Names &n = names();
    py::call(base_case_init, a[0]);
    py::setattr(a[0], n.classname, a[1]);
    py::setattr(a[0], n.methodname, a[2]);
    return nb::none();
  });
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
  b.def("__hash__", "self", [](core::Args &a) -> nb::object {
    const Names &n = names();
    nb::object key = nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(a[0].ptr()))),
                                    py::getattr(a[0], n.classname), py::getattr(a[0], n.methodname));
    Py_hash_t h = PyObject_Hash(key.ptr());
    if (h == -1 && PyErr_Occurred()) py::fail();
    return py::check(PyLong_FromSsize_t(h));
  });
  b.def("id", "self", [](core::Args &a) -> nb::object {
    const Names &n = names();
    return py::check(PyUnicode_FromFormat("%S.%S", py::getattr(a[0], n.classname).ptr(),
                                          py::getattr(a[0], n.methodname).ptr()));
  });
  b.def("seed", "self, result, typename=None, message=None, trace=None", [](core::Args &a) -> nb::object {
    seed_case(a[0], a[1], a[2], a[3], a[4]);
    return nb::none();
  });
  b.def("run", "self, tr=None", [](core::Args &a) -> nb::object { return run_case(a[0], a[1]); });
  b.def("_textMessage", "self", [](core::Args &a) -> nb::object { return text_message(a[0]); });
  b.property("alltext", [](core::Args &a) -> nb::object {
    const Names &n = names();
    nb::object head = py::join_truthy(": ", {py::getattr(a[0], n.typename_), py::getattr(a[0], n.message)});
    nb::object text = py::join_truthy("\n\n", {head, py::getattr(a[0], n.trace)});
    return py::truthy(text) ? text : nb::none();
  });
  b.def("setUp", "self", [](core::Args &) -> nb::object { return nb::none(); });
  b.def("tearDown", "self", [](core::Args &) -> nb::object { return nb::none(); });
  b.def("runTest", "self", [](core::Args &a) -> nb::object {
    py::call_method(a[0], names().run);
    return nb::none();
  });
  b.property("basename", [](core::Args &a) -> nb::object {
    nb::object classname = py::getattr(a[0], names().classname);
    nb::object parts = classname.attr("rsplit")(".", 1);
    return parts[-1];
  });
  b.property("success", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().success)); });
  b.property("skipped", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().skip)); });
  b.property("failed", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().fail)); });
  b.property("errored", [](core::Args &a) -> nb::object { return nb::bool_(result_is(a[0], names().error)); });
  b.property("good", [](core::Args &a) -> nb::object {
    return nb::bool_(result_is(a[0], names().skip) || result_is(a[0], names().success));
  });
  b.property("bad", [](core::Args &a) -> nb::object {
    return nb::bool_(!(result_is(a[0], names().skip) || result_is(a[0], names().success)));
  });
  b.property("stdall", [](core::Args &a) -> nb::object {
    return py::join_truthy("\n", {py::getattr(a[0], names().stdout_), py::getattr(a[0], names().stderr_)});
  });
  TestCase = b.finish().release();
}

void define_test_suite(nb::handle unittest) {
  nb::object base = unittest.attr("TestSuite");
  base_suite_init = nb::object(base.attr("__init__")).release();
  core::ClassBuilder b(module, "TestSuite", {base}, "The test cases of one xUnit suite, with its properties.");
  b.def("__init__", "self, *args, **kwargs", [](core::Args &a) -> nb::object {
    const Names &n = names();
    nb::list args;
    args.append(a[0]);
    for (nb::handle h : a.varargs()) args.append(h);
    nb::dict kwargs;
    for (auto [k, v] : a.varkw()) kwargs[k] = v;
    py::check(PyObject_Call(base_suite_init.ptr(), nb::tuple(args).ptr(), kwargs.ptr()));
    py::setattr(a[0], n.properties, nb::dict());
    py::setattr(a[0], n.stdout_, nb::none());
    py::setattr(a[0], n.stderr_, nb::none());
    return nb::none();
  });
  b.def("get_tr", "self, tr", [](core::Args &a) -> nb::object {
    nb::object it = py::check(PyObject_GetIter(a[0].ptr()));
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

}  // namespace vyrex::xunit_reader
