// vyrex.log.commands.parser.xml_reader: the reader of legacy XML results
// (ResultsDetails.xml), a document in one fixed namespace.
//
// `parse()` loads the document in a thread pool of its own, then, on the loop
// thread, fills the results mapping with the walk of walk.cpp and ends in the
// base reader's `parse()`, which indexes the sections.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/common/xml_tree.hpp"
#include "log/commands/parser/common/xml_tree_types.hpp"
#include "log/commands/parser/xml_reader/walk.hpp"

#include <string>
#include <vector>

namespace vyrex::xml_reader {
namespace {

namespace py = core::py;
using vyrex::xml::Ref;
using vyrex::xml::to_str;

constexpr const char* legacy_namespace = "http://www.velta.com/xml/schema/ovreport";

// This file's own handle on the module. walk.cpp keeps a second one, and the module init has to
// set both.
core::Kept module;
core::Kept VeltaXMLResultParser;

// --- the reader ----------------------------------------------------------------

Ref ref_of(nb::handle element) {
    return vyrex::xml::resolve<VeltaTag>(element);
}

// The steps of parse() (see skeleton.hpp): the document is loaded in a thread
// pool of its own (the parse runs with the GIL released), then the mapping is
// built on the loop thread.
struct Steps {
    // The class whose base parse() is to run. It is asked for through a function because it only
    // exists once define_reader() has finished.
    static nb::handle cls() { return VeltaXMLResultParser; }
    static nb::object make_pool(nb::handle) {
        // Makes a new pool on each call, so no worker threads are shared between parses.
        return py::global(module, "concurrent").attr("futures").attr("ThreadPoolExecutor")();
    }
    // Passes the bound get_root without calling it, since the call belongs in the pool's thread.
    static reader::Load load(nb::handle self) { return reader::left_beside(self.attr("get_root")); }
    static void build(nb::handle self, nb::handle document) {
        // Each step is looked up on `self`, so a subclass's version is used. All three receive the
        // document and write their part into the reader's results.
        self.attr("_parse_job_info")(document);
        self.attr("_parse_job_summary")(document);
        self.attr("_parse_job")(document);
    }
};

// A method `(self, element, extra...)` run by one walk over the element's tree.
template <class... Extra, class F>
auto on_element(F f) {
    // `Extra` is spelled out by the caller and has to match the parameters after `element` in the
    // signature string, in order; F is deduced. The walk lives for this one call, so tag ids are
    // looked up anew each time.
    return [f](nb::handle self, nb::handle element, Extra... extra) {
        Ref r = ref_of(element);
        Walk w(self, r.doc);
        return f(w, r.node, extra...);
    };
}

}  // namespace

bool through_self(nb::handle reader) {
    return reader::replaces_steps(
        reader, VeltaXMLResultParser,
        {"_parse_job_summary", "_parse_job_info", "_parse_job", "_parse_script_info", "_parse_script",
         "_parse_common_section", "_parse_testcase", "_parse_subtest", "_parse_testsections", "_parse_section",
         "_parse_step_info", "_parse_init_info", "_parse_summary"});
}

namespace {

nb::object results_of(const Walk& w) {
    // Fetched from the reader on each use, so the result goes into the mapping the reader holds at
    // that moment.
    return py::getattr(w.self, py::text("results"));
}

nb::object get_root(nb::handle self) {
    nb::object path =
        py::global(module, "os").attr("path").attr("join")(self.attr("archive").attr("dir"), "ResultsDetails.xml");
    // Loading and wrapping are one step, so what the pool's thread hands back is already a Python
    // object that the `_parse_` methods accept.
    return vyrex::xml::wrap_document<VeltaTag>(vyrex::xml::load(path));
}

// element.find(path, NS): its text when it is not empty, else `fallback`.
nb::object get_text(nb::handle self, nb::handle element, nb::handle path, nb::handle fallback) {
    Ref r = ref_of(element);
    // Prefixes in `path` are resolved with the reader's NS. Only the first match is looked at: if
    // its text is missing or empty, the fallback is returned.
    std::optional<uint32_t> found = vyrex::xml::first_match<VeltaTag>(r, path, py::getattr(self, py::text("NS")));
    if (found) {
        auto t = r.doc->text(*found);
        if (t && !t->empty()) return to_str(*t);
    }
    return nb::borrow(fallback);
}

void define_reader(nb::handle base) {
    using H = nb::handle;
    core::ClassBuilder b(module, "VeltaXMLResultParser", {base},
                         "Reads legacy XML results (ResultsDetails.xml) into the results mapping.");
    nb::dict ns = py::new_dict();
    // The walk builds its tag names from this entry, read through the reader, so a subclass that
    // sets its own NS changes what is matched.
    ns["x"] = legacy_namespace;
    b.attr("NS", ns);
    b.def("get_root", "self", get_root);
    b.def_async("parse", "self", reader::parse<Steps>);
    b.def("_parse_job_summary", "self, element", on_element([](Walk& w, uint32_t node) {
              // The caller passes the root, but `_parse_summary` wants the element directly above
              // the summary, so the suite is looked up first. A root without a test suite raises
              // IndexError.
              uint32_t suite = w.first(node, w.testsuite);
              py::set_item(results_of(w), py::text("summary"),
                           w.call_step("_parse_summary", suite, [&] { return w.parse_summary(suite); }));
          }));
    b.def("_parse_job_info", "self, root_element", on_element([](Walk& w, uint32_t node) {
              py::set_item(results_of(w), py::text("meta"), w.parse_job_info(node));
          }));
    b.def("_parse_job", "self, root_element", on_element([](Walk& w, uint32_t node) { w.parse_job(node); }));
    b.def("_parse_script_info", "self, script_element",
          on_element([](Walk& w, uint32_t node) { return w.parse_script_info(node); }));
    b.def("_parse_script", "self, element", on_element([](Walk& w, uint32_t node) { return w.parse_script(node); }));
    b.def("_parse_common_section", "self, element, section_type, parent='script', parents=None",
          on_element<H, H, H>([](Walk& w, uint32_t node, H section_type, H parent, H parents) {
              return w.parse_common_section(node, section_type, parent, parents);
          }));
    b.def("_parse_testcase", "self, element, parent='script', parents=None",
          on_element<H, H>(
              [](Walk& w, uint32_t node, H parent, H parents) { return w.parse_testcase(node, parent, parents); }));
    b.def("_parse_subtest", "self, element, parent='testcase', parents=None",
          on_element<H, H>(
              [](Walk& w, uint32_t node, H parent, H parents) { return w.parse_subtest(node, parent, parents); }));
    b.def("_parse_testsections", "self, element, parent='testcase', parents=None",
          on_element<H, H>(
              [](Walk& w, uint32_t node, H parent, H parents) { return w.parse_testsections(node, parent, parents); }));
    b.def(
        "_parse_section", "self, element, with_initinfo=False, parent=None, section_type='testsection', parents=None",
        on_element<bool, H, H, H>([](Walk& w, uint32_t node, bool with_initinfo, H parent, H section_type, H parents) {
            return w.parse_section(node, with_initinfo, parent, section_type, parents);
        }));
    b.def("_parse_step_info", "self, element", on_element([](Walk& w, uint32_t node) {
              // The walk appends to a list it is given, so that nested steps share one. The Python
              // method has to return a list, so a new one is made here.
              nb::list out = py::new_list();
              w.parse_step_info(node, out);
              return out;
          }));
    b.def("_parse_init_info", "self, element, section_type='testsection'",
          on_element<H>([](Walk& w, uint32_t node, H section_type) { return w.parse_init_info(node, section_type); }));
    b.def("_parse_summary", "self, element", on_element([](Walk& w, uint32_t node) { return w.parse_summary(node); }));
    b.def("_get_text", "self, element, path, default=''", get_text);
    b.def("_remove_ns", "self, text", [](nb::handle self, nb::handle text) -> nb::object {
        // Drops every "{uri}" from the text: with the uri "u", "{u}step" becomes "step". Other
        // namespaces are left in place.
        return text.attr("replace")(
            "{" + nb::cast<std::string>(nb::str(py::item(py::getattr(self, py::text("NS")), py::text("x")))) + "}", "");
    });
    // Static, so it takes the text alone and needs no reader.
    b.def_static("_parse_result_id", "str_", [](nb::handle text) { return parse_result_id(text); });
    b.def("_process_runtime", "self, runtime", [](nb::handle, nb::handle runtime) { return process_runtime(runtime); });
    VeltaXMLResultParser = b.finish();
}

}  // namespace
}  // namespace vyrex::xml_reader

VYREX_MODULE(xml_reader, m) {
    core::set_doc(m, "The results reader of legacy XML results (ResultsDetails.xml).");
    using namespace vyrex::xml_reader;
    // Set before anything else, because define_reader() and the lookups of `os` and `concurrent`
    // depend on it.
    module = m;
    core::import_modules(m, {"os", "re", "uuid", "asyncio", "concurrent.futures"});
    // Gives walk.cpp its own handle, through which it finds `re`, `os` and `uuid`. Without this
    // call the first such lookup would have no module to search.
    set_module(m);
    nb::object base = vyrex::reader::base_results_parser(m);
    vyrex::xml::bind_tree_types<VeltaTag>(m);
    // Comes last, since it needs the base class and stores the finished class that Steps::cls()
    // returns.
    define_reader(base);
}
