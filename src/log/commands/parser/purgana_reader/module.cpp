// vyrex.log.commands.parser.purgana_reader: the reader of the results of a
// device-clean run (`CleanResultsDetails.yaml`).
//
// `parse()` loads the document in a thread pool of its own, then fills the
// results mapping with the walk of walk.cpp and ends in the base reader's
// `parse()`, which indexes the sections.
#include "core/aio.hpp"
#include "core/alias_bound.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/purgana_reader/walk.hpp"

namespace vyrex::purgana_reader {
namespace {

constexpr const char* RESULT_FILE = "CleanResultsDetails.yaml";

nb::handle module;
nb::handle PurganaReader;  // kept for the life of the process

using reader::check;

nb::object get_yaml_data(core::Args& a) {
    nb::object dir = core::import_attr("pathlib", "Path")(a[0].attr("archive").attr("dir"));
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

core::Async parse(core::Args a) {
    nb::object self = nb::borrow(a[0]);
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
    b.def("_parse_job_summary", "self, element", [](core::Args& a) -> nb::object {
        parse_job_summary(a[0], a[1]);
        return nb::none();
    });
    b.def("_parse_summary", "self, summary_element",
          [](core::Args& a) -> nb::object { return parse_summary(a[1]); });
    b.def("_parse_job_info", "self, dataMap, _format", [](core::Args& a) -> nb::object {
        parse_job_info(a[0], a[1], a[2]);
        return nb::none();
    });
    b.def("_parse_job", "self, dataMap", [](core::Args& a) -> nb::object {
        parse_job(a[0], a[1]);
        return nb::none();
    });
    b.def("_parse_script_info", "self, script", [](core::Args& a) -> nb::object { return parse_script_info(a[1]); });
    b.def("_parse_script", "self, task_id, task",
          [](core::Args& a) -> nb::object { return parse_script(a[0], a[1], a[2]); });
    b.def("_parse_testcase", "self, device_id, device, parent='script', parents=None",
          [](core::Args& a) -> nb::object {
              return parse_section(a[0], a[1], a[2], a[3], nb::str("testcase"), a[4]);
          });
    b.def("_parse_section",
          "self, device_id, element, with_initinfo=False, parent=None, section_type='testsection', parents=None",
          [](core::Args& a) -> nb::object { return parse_section(a[0], a[1], a[2], a[4], a[5], a[6]); });
    b.def("_parse_step_info", "self, step_id, element, parent_dict",
          [](core::Args& a) -> nb::object { return parse_step_info(a[0], a[2], a[3]); });
    b.def("_parse_init_info", "self, device_id, element, section_type='testsection'",
          [](core::Args& a) -> nb::object { return parse_init_info(a[1], a[2], a[3]); });
    b.def("_parse_script_summary", "self, element",
          [](core::Args& a) -> nb::object { return parse_script_summary(a[1]); });
    PurganaReader = b.finish().release();
}

}  // namespace
}  // namespace vyrex::purgana_reader

NB_MODULE(purgana_reader, m) {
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
