// vyrex.log.commands.parser.purgana_reader: the reader of the results of a
// device-clean run (`CleanResultsDetails.yaml`).
//
// `parse()` loads the document in a thread pool of its own, then fills the
// results mapping with the walk of walk.cpp and ends in the base reader's
// `parse()`, which indexes the sections.
#include "core/aio.hpp"
#include "core/alias_bound.hpp"
#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/purgana_reader/walk.hpp"

namespace vyrex::purgana_reader {
namespace {

constexpr const char* RESULT_FILE = "CleanResultsDetails.yaml";

core::Kept module;
core::Kept PurganaReader;

using reader::check;

nb::object get_yaml_data(nb::handle self) {
    nb::object dir = core::import_attr("pathlib", "Path")(self.attr("archive").attr("dir"));
    nb::object path = check(PyNumber_TrueDivide(dir.ptr(), nb::str(RESULT_FILE).ptr()));
    nb::object yaml = core::global(module, "yaml");
    // The fast loader when the library has it; both build plain data only.
    nb::object loader = nb::hasattr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");
    nb::object stream = core::import_attr("builtins", "open")(path);
    nb::object data;
    try {
        data = yaml.attr("load")(stream, nb::arg("Loader") = loader);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    core::check_alias_expansion(data, RESULT_FILE);  // before any walk of its aliases
    return data;
}

core::Async parse(nb::object self) {
    nb::object pool = core::global(module, "ThreadPoolExecutor")();
    nb::object data = co_await reader::load_in_pool(pool, self.attr("get_yaml_data"));
    parse_job_info(self, data, nb::str("purgana"));
    parse_job(self, data);
    parse_job_summary(self, data);
    co_return core::super(PurganaReader, self).attr("parse")();
}

// ---------------------------------------------------------------------------
// The class

void define_purgana_reader(nb::handle base) {
    core::ClassBuilder b(module, "PurganaReader", {base}, "Reads the results of a device-clean run.");
    b.def("get_yaml_data", "self", get_yaml_data);
    b.def_async("parse", "self", parse);
    b.def("_parse_job_summary", "self, element", [](nb::handle self, nb::handle element) -> nb::object {
        parse_job_summary(self, element);
        return nb::none();
    });
    b.def("_parse_summary", "self, summary_element",
          [](nb::handle, nb::handle summary_element) -> nb::object { return parse_summary(summary_element); });
    b.def("_parse_job_info", "self, dataMap, _format", [](nb::handle self, nb::handle dataMap, nb::handle format_) -> nb::object {
        parse_job_info(self, dataMap, format_);
        return nb::none();
    });
    b.def("_parse_job", "self, dataMap", [](nb::handle self, nb::handle dataMap) -> nb::object {
        parse_job(self, dataMap);
        return nb::none();
    });
    b.def("_parse_script_info", "self, script", [](nb::handle, nb::handle script) -> nb::object { return parse_script_info(script); });
    b.def("_parse_script", "self, task_id, task",
          [](nb::handle self, nb::handle task_id, nb::handle task) -> nb::object { return parse_script(self, task_id, task); });
    b.def("_parse_testcase", "self, device_id, device, parent='script', parents=None",
          [](nb::handle self, nb::handle device_id, nb::handle device, nb::handle parent, nb::handle parents) -> nb::object {
              return parse_section(self, device_id, device, parent, nb::str("testcase"), parents);
          });
    b.def("_parse_section",
          "self, device_id, element, with_initinfo=False, parent=None, section_type='testsection', parents=None",
          [](nb::handle self, nb::handle device_id, nb::handle element, nb::handle, nb::handle parent, nb::handle section_type, nb::handle parents) -> nb::object { return parse_section(self, device_id, element, parent, section_type, parents); });
    b.def("_parse_step_info", "self, step_id, element, parent_dict",
          [](nb::handle self, nb::handle, nb::handle element, nb::handle parent_dict) -> nb::object { return parse_step_info(self, element, parent_dict); });
    b.def("_parse_init_info", "self, device_id, element, section_type='testsection'",
          [](nb::handle, nb::handle device_id, nb::handle element, nb::handle section_type) -> nb::object { return parse_init_info(device_id, element, section_type); });
    b.def("_parse_script_summary", "self, element",
          [](nb::handle, nb::handle element) -> nb::object { return parse_script_summary(element); });
    PurganaReader = b.finish();
}

}  // namespace
}  // namespace vyrex::purgana_reader

NB_MODULE(purgana_reader, m) {
    core::set_doc(m, "The results reader of device-clean runs (CleanResultsDetails.yaml).");
    using namespace vyrex::purgana_reader;
    module = m;
    nb::object base = vyrex::reader::base_results_parser();
    m.attr("yaml") = core::import("yaml");
    m.attr("asyncio") = core::import("asyncio");
    m.attr("ThreadPoolExecutor") = core::import_attr("concurrent.futures", "ThreadPoolExecutor");
    m.attr("partial") = core::import_attr("functools", "partial");
    m.attr("BaseResultsParser") = base;
    define_purgana_reader(base);
}
