// vyrex.log.commands.parser.xunit_reader: the reader of xUnit results
// (xunit.xml).
//
// The reader does not count outcomes itself: every test case of the document
// becomes a `TestCase` seeded with the outcome that the document records,
// every suite a `TestSuite`, and replaying a suite into a `TestResult` lets
// the interpreter's unit-test result classes count and collect the cases
// (model.cpp, walk.cpp). The summaries are read off those result objects
// (results_mapping.cpp).
//
// The document is parsed in a worker process of a pool made for the load (the
// module's own, see core/forkserver.hpp): the reader opens the file, as the
// caller's own open() would, and the worker reads it from the open file and
// sends back the compact tree (see xml_tree.hpp), or, for a reader whose
// build reads no more of it, just what that build reads (plain_form.hpp);
// the walk runs on the loop thread.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/forkserver.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/common/xml_tree.hpp"
#include "log/commands/parser/common/xml_tree_types.hpp"
#include "log/commands/parser/xunit_reader/model.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"
#include "log/commands/parser/xunit_reader/plain_form.hpp"
#include "log/commands/parser/xunit_reader/results_mapping.hpp"
#include "log/commands/parser/xunit_reader/walk.hpp"

#include <string>

namespace vyrex::xunit_reader {

namespace {

// The base reader's own get_root, which the worker runs without the reader.
core::Kept base_get_root;

using vyrex::xml::Document;

// Runs in the pool's worker process: parse the open file and send back its
// plain form when the document has one, else the whole tree.
nb::object load_document(nb::handle file) {
    const vyrex::xml::Expat& api = vyrex::xml::expat();
    std::string plain;
    std::shared_ptr<Document> doc;
    vyrex::xml::use_file(file, [&](const std::string& data) {
        if (!plain_form(api, data, plain)) doc = vyrex::xml::parse(api, data);
    });
    if (doc) return vyrex::xml::serialized_bytes(*doc);
    return py::check(PyBytes_FromStringAndSize(plain.data(), static_cast<Py_ssize_t>(plain.size())));
}

// Runs in the pool's worker process: parse the open file and send the whole
// tree back.
nb::object load_tree(nb::handle file) {
    std::shared_ptr<Document> doc = vyrex::xml::load_file(file);
    return vyrex::xml::serialized_bytes(*doc);
}

// Whether the reader makes its suites, cases and results with this module's
// own classes, still as built (a subclass may name others, and a patched
// method could see the reading).
bool own_classes(nb::handle self) {
    const Names& n = names();
    return py::getattr(self, n.TC_CLASS).ptr() == TestCase.ptr() &&
           py::getattr(self, n.TS_CLASS).ptr() == TestSuite.ptr() &&
           py::getattr(self, n.TR_CLASS).ptr() == TestResult.ptr() && core::as_built(TestCase) &&
           core::as_built(TestSuite) && core::as_built(TestResult);
}

// Whether the build can take the plain form: it reads the suites without
// test objects, and of the root only what the element's own get() gives.
bool takes_plain_form(nb::handle self) {
    return own_classes(self) && core::as_built(vyrex::xml::TreeClasses<XunitTag>::element);
}

Ref ref_of(nb::handle element) {
    return vyrex::xml::resolve<XunitTag>(element);
}

}  // namespace

bool through_self(nb::handle self) {
    return reader::replaces_steps(
        self, XunitReader,
        {"get_root", "parse_root", "parse_testsuite", "parse_testcase", "parse_properties", "organize_result",
         "_organize_summary", "_organize_meta", "_organize_scripts", "_parse_script_meta", "_parse_script_sections",
         "_parse_script_summary", "_init_summary"});
}

namespace {

// The steps of parse() (see skeleton.hpp).
struct Steps {
    static nb::handle cls() { return XunitReader; }

    // The module's own process pool (core/forkserver.hpp): its worker forks
    // from a server that has this module loaded, not from this process, which
    // has threads, and never imports the caller's main module.
    static nb::object make_pool(nb::handle) { return core::py::global(module, "_ProcessPool")(); }

    // The file is opened here, by the caller, with its rights, root and
    // working directory, raising its own OSError as the element-tree parser
    // would; the worker parses the open file and sends the compact tree back.
    // A get_root of the reader's class runs there on a copy of the reader and
    // sends back what it returns.
    // A reader whose build will take the plain form has the worker send it
    // (or the tree, for a document that has none); any other gets the tree.
    static reader::Load load(nb::handle self) {
        nb::object get_root = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), names().get_root);
        if (get_root.ptr() != base_get_root.ptr()) return reader::returned_by(py::getattr(self, names().get_root), {});
        return load_file(self, !through_self(self) && takes_plain_form(self) ? "_load_document" : "_load_tree");
    }

    // The plain form came for a reader that has changed while it loaded (a
    // step or a class replaced): the tree, loaded again.
    static reader::Load load_again(nb::handle self) { return load_file(self, "_load_tree"); }

    static bool build(nb::handle self, nb::handle data) {
        bool plain = is_plain_form(data);
        if (through_self(self)) {
            if (plain) return false;
            const Names& n = names();
            nb::object document =
                PyBytes_Check(data.ptr()) ? vyrex::xml::document_from_bytes<XunitTag>(data) : nb::borrow(data);
            nb::object root = py::call_method(document, py::intern("getroot"));
            nb::object suites = py::call_method(self, n.parse_root, root);
            py::call_method(self, n.organize_result, root, suites, py::text("xunit"));
            return true;
        }
        if (plain) {
            if (!takes_plain_form(self)) return false;
            PlainDocument doc = read_plain_form(data);
            organize_result(self, doc.root, doc.suites, py::text("xunit"));
            return true;
        }
        char* bytes;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) py::raise_current();
        std::shared_ptr<const Document> doc = Document::deserialize({bytes, static_cast<size_t>(size)});
        nb::object root = vyrex::xml::wrap_element<XunitTag>({doc, 0});
        if (own_classes(self)) {
            // Nothing can observe the test objects: read what the mapping needs.
            organize_result(self, root, read_root(self, {doc, 0}), py::text("xunit"));
        } else {
            nb::list suites = parse_root(self, {doc, 0});
            organize_result(self, root, suites, py::text("xunit"));
        }
        return true;
    }

private:
    static reader::Load load_file(nb::handle self, const char* job) {
        nb::object path = core::py::global(module, "os")
                              .attr("path")
                              .attr("join")(py::str(self.attr("archive").attr("dir")), "xunit.xml");
        nb::object file = core::py::import_attr("builtins", "open")(path, "rb");
        return reader::given_file(core::py::global(module, job), std::move(file));
    }
};

void define_xunit_reader(nb::handle base) {
    core::ClassBuilder b(module, "XunitReader", {base}, "Reads xUnit results (xunit.xml) into the results mapping.");
    b.attr("TC_CLASS", TestCase);
    b.attr("TS_CLASS", TestSuite);
    b.attr("TR_CLASS", TestResult);
    b.def("get_root", "self", [](nb::handle self) -> nb::object {
        nb::object path = core::py::global(module, "os")
                              .attr("path")
                              .attr("join")(py::str(self.attr("archive").attr("dir")), "xunit.xml");
        return vyrex::xml::wrap_document<XunitTag>(vyrex::xml::load(path));
    });
    b.def_async("parse", "self", reader::parse<Steps>);
    b.def("parse_root", "self, root",
          [](nb::handle self, nb::handle root) -> nb::object { return parse_root(self, ref_of(root)); });
    b.def("parse_testsuite", "self, root",
          [](nb::handle self, nb::handle root) -> nb::object { return parse_testsuite(self, ref_of(root)); });
    b.def("parse_testcase", "self, el, ts", [](nb::handle self, nb::handle el, nb::handle ts) -> nb::object {
        parse_testcase(self, ref_of(el), ts);
        return nb::none();
    });
    b.def("parse_properties", "self, el, ts", [](nb::handle self, nb::handle el, nb::handle ts) -> nb::object {
        parse_properties(self, ref_of(el), ts);
        return nb::none();
    });
    b.def("organize_result", "self, root, test_suites_obj, _format",
          [](nb::handle self, nb::handle root, nb::handle test_suites_obj, nb::handle format_) -> nb::object {
              organize_result(self, root, test_suites_obj, format_);
              return nb::none();
          });
    b.def("_organize_summary", "self, root, test_suites_obj", organize_summary);
    b.def("_organize_meta", "self, root, test_suites_obj, _format", organize_meta);
    b.def("_organize_scripts", "self, test_suites_obj", organize_scripts);
    b.def("_parse_script_meta", "self, script", parse_script_meta);
    b.def("_parse_script_sections", "self, script", parse_script_sections);
    b.def("_parse_script_summary", "self, script", parse_script_summary);
    b.def("_init_summary", "self", core::without_self(init_summary));
    XunitReader = b.finish();
    base_get_root = py::getattr(XunitReader, names().get_root);
}

}  // namespace
}  // namespace vyrex::xunit_reader

VYREX_MODULE(xunit_reader, m) {
    core::set_doc(m, "The results reader of xUnit results (xunit.xml).");
    using namespace vyrex::xunit_reader;
    module = m;
    vyrex::xunit_reader::names.make();
    core::import_modules(m, {"os", "math", "asyncio", "unittest", "concurrent.futures"});
    core::import_from(m, "functools", {"partial"});
    core::import_from(m, "datetime", {"timedelta"});
    m.attr("ET") = core::py::import("xml.etree.ElementTree");
    nb::object base = vyrex::reader::base_results_parser(m);
    nb::object unittest = m.attr("unittest");

    vyrex::xml::bind_tree_types<XunitTag>(m);
    core::def(
        m, "to_timedelta", "val", [](nb::handle val) -> nb::object { return to_timedelta(val); },
        "Whole seconds of a number or numeric text as a timedelta; None for None and NaN.");
    define_test_result(unittest);
    define_test_case(unittest);
    define_test_suite(unittest);
    define_xunit_reader(base);
    core::define_fork_pool(m, "_ProcessPool", "vyrex.log.commands.parser._forkserver");
    core::def(m, "_load_document", "file", load_document,
              "Parse an open xUnit file and return, in transferable form, what the reader's own build reads of it, "
              "or its whole tree when that build could not read it (runs in a worker process).");
    core::def(m, "_load_tree", "file", load_tree,
              "Parse an open xUnit file and return its tree in transferable form (runs in a worker process).");
}
