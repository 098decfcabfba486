// vyrex.log.commands.parser.xml_reader: the reader of legacy XML results
// (ResultsDetails.xml), a document in one fixed namespace.
//
// `parse()` loads the document in a thread pool of its own, then, on the loop
// thread, fills the results mapping with the walk of walk.cpp and ends in the
// base reader's `parse()`, which indexes the sections.
#include "core/aio.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/pyops.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/common/xml_tree.hpp"
#include "log/commands/parser/common/xml_tree_types.hpp"
#include "log/commands/parser/xml_reader/walk.hpp"

#include <string>
#include <vector>

namespace vyrex::xml_reader {
namespace {

namespace py = vyrex::xml::py;
using vyrex::xml::Ref;
using vyrex::xml::to_str;

struct VeltaTag {};

constexpr const char *legacy_namespace = "http://www.velta.com/xml/schema/ovreport";

nb::handle module;
nb::handle VeltaXMLResultParser;  // module lifetime

nb::object global(const char *name) { return core::global(module, name); }

// --- the reader ----------------------------------------------------------------

Ref ref_of(nb::handle element) { return vyrex::xml::resolve<VeltaTag>(element); }

// The document is loaded in a thread pool of its own (the parse runs with the
// GIL released), then the mapping is built on the loop thread.
core::Async parse(core::Args a) {
  nb::handle self = a[0];
  nb::object pool = global("concurrent").attr("futures").attr("ThreadPoolExecutor")();
  nb::object document = co_await reader::load_in_pool(pool, self.attr("get_root"));
  py::GcPause pause;
  self.attr("_parse_job_info")(document);
  self.attr("_parse_job_summary")(document);
  self.attr("_parse_job")(document);
  co_return core::super(VeltaXMLResultParser, self).attr("parse")();
}

template <class F>
core::SyncImpl on_element(F f) {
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
    nb::object path = global("os").attr("path").attr("join")(a[0].attr("archive").attr("dir"), "ResultsDetails.xml");
    return vyrex::xml::wrap_document<VeltaTag>(vyrex::xml::load(path));
  });
  b.def_async("parse", "self", parse);
  b.def("_parse_job_summary", "self, element", on_element([](Walk &w, uint32_t node, core::Args &) -> nb::object {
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
  b.def_static("_parse_result_id", "str_", [](core::Args &a) -> nb::object { return parse_result_id(a[0]); });
  b.def("_process_runtime", "self, runtime", [](core::Args &a) -> nb::object { return process_runtime(a[1]); });
  VeltaXMLResultParser = b.finish().release();
}

}  // namespace
}  // namespace vyrex::xml_reader

NB_MODULE(xml_reader, m) {
  using namespace vyrex::xml_reader;
  module = m;
  m.attr("os") = core::import("os");
  m.attr("re") = core::import("re");
  m.attr("uuid") = core::import("uuid");
  m.attr("asyncio") = core::import("asyncio");
  core::import("concurrent.futures");
  m.attr("concurrent") = core::import("concurrent");
  set_module(m);
  nb::object base = vyrex::reader::base_results_parser();
  m.attr("BaseResultsParser") = base;
  vyrex::xml::bind_tree_types<VeltaTag>(m);
  define_reader(base);
}
