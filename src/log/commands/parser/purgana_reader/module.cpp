// vyrex.log.commands.parser.purgana_reader: the reader of the results of a
// device-clean run (`CleanResultsDetails.yaml`).
//
// `parse()` loads the document in a thread pool of its own, then fills the
// results mapping with the walk of walk.cpp and ends in the base reader's
// `parse()`, which indexes the sections.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/alias_bound.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/purgana_reader/names.hpp"
#include "log/commands/parser/purgana_reader/walk.hpp"

namespace vyrex::purgana_reader {
namespace {

// Defines the Python class PurganaReader and hands its load and build steps to the shared parse
// template. The loaded document passes through three steps, which store the job information, the
// scripts and the summary in the reader's results. A plain reader runs them as direct C++ calls; a
// reader whose class replaces a step runs them through its Python methods, so that the replacement
// takes part. The module and class handles are set during module setup, and later calls read them.
constexpr const char* RESULT_FILE = "CleanResultsDetails.yaml";

core::Kept module;
core::Kept PurganaReader;

using reader::check;

nb::object get_yaml_data(nb::handle self) {
    nb::object dir = core::py::import_attr("pathlib", "Path")(self.attr("archive").attr("dir"));
    nb::object path = check(PyNumber_TrueDivide(dir.ptr(), core::py::text(RESULT_FILE).ptr()));
    nb::object yaml = core::py::global(module, "yaml");
    // The fast loader when the library has it; both build plain data only.
    nb::object loader = nb::hasattr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");
    // Opened outside the try: a failed open raises with no stream to close, while a failed load
    // closes the stream in the handler.
    nb::object stream = core::py::import_attr("builtins", "open")(path);
    nb::object data;
    try {
        data = yaml.attr("load")(stream, nb::arg("Loader") = loader);
    } catch (...) {
        core::py::rethrow_after([&] { stream.attr("close")(); });
    }
    stream.attr("close")();
    // The loader gives an alias the same object as its anchor, so a walk meets that object again
    // at each alias. Three nested levels of ten aliases already mean 10 * 10 * 10 = 1000 visits.
    core::check_alias_expansion(data, RESULT_FILE);  // before any walk of its aliases
    return data;
}

}  // namespace

bool through_self(nb::handle self) {
    // One replaced method is enough to send the walk through the Python object. A new step method
    // that the walk calls belongs in this list too, or a subclass replacing just that one would be
    // bypassed.
    return reader::replaces_steps(self, PurganaReader,
                                  {"get_yaml_data", "_parse_job_summary", "_parse_summary", "_parse_job_info",
                                   "_parse_job", "_parse_script_info", "_parse_script", "_parse_testcase",
                                   "_parse_section", "_parse_step_info", "_parse_init_info", "_parse_script_summary"});
}

namespace {

// The steps of parse() (see skeleton.hpp).
struct Steps {
    static nb::handle cls() { return PurganaReader; }
    static nb::object make_pool(nb::handle) { return core::py::global(module, "ThreadPoolExecutor")(); }
    // The bound method is passed on uncalled. Taking it from self means that a subclass's own
    // loader is used.
    static reader::Load load(nb::handle self) { return reader::left_beside(self.attr("get_yaml_data")); }
    // Both branches must run the same steps in the same order. An error in one step ends the build
    // and leaves what earlier steps stored.
    static void build(nb::handle self, nb::handle data) {
        if (through_self(self)) {
            self.attr("_parse_job_info")(data, core::py::text("purgana"));
            self.attr("_parse_job")(data);
            self.attr("_parse_job_summary")(data);
            return;
        }
        parse_job_info(self, data, core::py::text("purgana"));
        parse_job(self, data);
        parse_job_summary(self, data);
    }
};

// ---------------------------------------------------------------------------
// The class

void define_purgana_reader(nb::handle base) {
    core::ClassBuilder b(module, "PurganaReader", {base}, "Reads the results of a device-clean run.");
    b.def("get_yaml_data", "self", get_yaml_data);
    b.def_async("parse", "self", reader::parse<Steps>);
    b.def("_parse_job_summary", "self, element", parse_job_summary);
    b.def("_parse_summary", "self, summary_element", core::without_self(parse_summary));
    b.def("_parse_job_info", "self, dataMap, _format", parse_job_info);
    b.def("_parse_job", "self, dataMap", parse_job);
    b.def("_parse_script_info", "self, script", core::without_self(parse_script_info));
    b.def("_parse_script", "self, task_id, task", parse_script);
    b.def("_parse_testcase", "self, device_id, device, parent='script', parents=None",
          [](nb::handle self, nb::handle device_id, nb::handle device, nb::handle parent,
             nb::handle parents) -> nb::object { return parse_testcase(self, device_id, device, parent, parents); });
    // with_initinfo is accepted for callers but dropped here: parse_section merges the init info
    // whatever its value.
    b.def("_parse_section",
          "self, device_id, element, with_initinfo=False, parent=None, section_type='testsection', parents=None",
          [](nb::handle self, nb::handle device_id, nb::handle element, nb::handle, nb::handle parent,
             nb::handle section_type, nb::handle parents) -> nb::object {
              return parse_section(self, device_id, element, parent, section_type, parents);
          });
    // step_id is dropped as well, because parse_step_info takes the step's name and id from the
    // element itself.
    b.def("_parse_step_info", "self, step_id, element, parent_dict",
          [](nb::handle self, nb::handle, nb::handle element, nb::handle parent_dict) -> nb::object {
              return parse_step_info(self, element, parent_dict);
          });
    b.def("_parse_init_info", "self, device_id, element, section_type='testsection'",
          core::without_self(parse_init_info));
    b.def("_parse_script_summary", "self, element", core::without_self(parse_script_summary));
    PurganaReader = b.finish();
}

}  // namespace
}  // namespace vyrex::purgana_reader

VYREX_MODULE(purgana_reader, m) {
    core::set_doc(m, "The results reader of device-clean runs (CleanResultsDetails.yaml).");
    using namespace vyrex::purgana_reader;
    // Stored before anything else, since the class builder and the later lookups of yaml and
    // ThreadPoolExecutor go through this handle. The key names follow, before a reader can exist
    // to use them.
    module = m;
    vyrex::purgana_reader::names.make();
    nb::object base = vyrex::reader::base_results_parser(m);
    core::import_modules(m, {"yaml", "asyncio"});
    core::import_from(m, "concurrent.futures", {"ThreadPoolExecutor"});
    core::import_from(m, "functools", {"partial"});
    define_purgana_reader(base);
}
