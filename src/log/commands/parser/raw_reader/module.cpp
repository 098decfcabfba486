// vyrex.log.commands.parser.raw_reader: the reader of last resort. It reads
// no file and gives any job archive a complete, empty result: job information
// from the reader's own arguments, no tasks, every counter 0.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"

namespace vyrex::raw_reader {
namespace {

core::Kept module;
core::Kept RawReader;

void parse_job_info(nb::handle self, nb::handle format) {
    nb::object blank = self.attr("BLANK");
    nb::dict meta = core::py::new_dict();
    meta["suite_name"] = blank;
    meta["result_id"] = self.attr("result_id");
    meta["result_format"] = format;
    meta["submitter"] = blank;
    // Whoever runs the viewer, not the job's submitter.
    meta["user"] = core::py::global(module, "getpass").attr("getuser")();
    meta["testbed"] = blank;
    meta["run_time"] = blank;
    meta["start_time"] = nb::none();
    meta["stop_time"] = nb::none();
    meta["kyl_tree"] = blank;
    meta["exec_host"] = blank;
    reader::add_reader_fields(meta, self, reader::JobKey::before_meta_info);
    self.attr("results")["meta"] = meta;
}

void parse_job(nb::handle self) {
    self.attr("results")["scripts"] = core::py::new_list();
}

void parse_job_summary(nb::handle self) {
    self.attr("results")["summary"] = reader::zero_counters(
        {"pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks", "applicable_tasks"});
}

// The steps of parse() (see skeleton.hpp): nothing is loaded, nothing awaited.
struct Steps {
    static nb::handle cls() { return RawReader; }
    static void build(nb::handle self, nb::handle) {
        if (reader::replaces_steps(self, RawReader, {"_parse_job_info", "_parse_job", "_parse_job_summary"})) {
            self.attr("_parse_job_info")(core::py::text("raw"));
            self.attr("_parse_job")();
            self.attr("_parse_job_summary")();
            return;
        }
        parse_job_info(self, core::py::text("raw"));
        parse_job(self);
        parse_job_summary(self);
    }
};

void define_raw_reader(nb::handle base) {
    core::ClassBuilder b(module, "RawReader", {base}, "Gives an archive without a results file an empty result.");
    b.def_async("parse", "self", reader::parse<Steps>);
    b.def("_parse_job_info", "self, _format", parse_job_info);
    b.def("_parse_job", "self", parse_job);
    b.def("_parse_job_summary", "self", parse_job_summary);
    RawReader = b.finish();
}

}  // namespace
}  // namespace vyrex::raw_reader

VYREX_MODULE(raw_reader, m) {
    core::set_doc(m, "The results reader of last resort: any job archive as a complete, empty result.");
    using namespace vyrex::raw_reader;
    module = m;
    nb::object base = vyrex::reader::base_results_parser(m);
    core::import_modules(m, {"getpass"});
    define_raw_reader(base);
}
