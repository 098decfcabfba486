// State and texts shared by the parts of the xUnit reader: the module, its
// classes, and the interned names used on every case and record.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"
#include "log/commands/parser/common/xml_tree.hpp"

#include <optional>
#include <string_view>

namespace vyrex::xunit_reader {

namespace py = core::py;

// The module and its classes.
extern core::Kept module, TestResult, TestCase, TestSuite, XunitReader;

// The reader's element classes (xml_tree_types.hpp) are this module's own.
struct XunitTag {};

// Whether the reader's steps call each other through the reader object: its
// class replaces one of them (see reader::replaces_steps).
bool through_self(nb::handle self);

// Texts used on every case, made once.
struct Names {
    // Every member is filled by its own initializer, so constructing a Names interns the whole
    // table at once and needs a running interpreter. The members are nb::handle, which owns no
    // reference, so code that keeps one of these strings beyond the table must take its own
    // reference. typename_, stdout_ and stderr_ end in an underscore because the bare words are a
    // C++ keyword and standard library macros. Some texts stand here twice, once as an attribute
    // or outcome word and once under a k_ name as a mapping key; the two sets can differ, as
    // success is "success" while k_pass is "pass".
    nb::handle result = py::intern("result"), typename_ = py::intern("typename"), message = py::intern("message"),
               trace = py::intern("trace"), classname = py::intern("classname"), methodname = py::intern("methodname"),
               stdout_ = py::intern("stdout"), stderr_ = py::intern("stderr"), time = py::intern("time"),
               name = py::intern("name"), package = py::intern("package"), timestamp = py::intern("timestamp"),
               properties = py::intern("properties"), seed = py::intern("seed"), addTest = py::intern("addTest"),
               get_tr = py::intern("get_tr"), run = py::intern("run"), TC_CLASS = py::intern("TC_CLASS"),
               TS_CLASS = py::intern("TS_CLASS"), TR_CLASS = py::intern("TR_CLASS"),
               startTest = py::intern("startTest"), stopTest = py::intern("stopTest"),
               addSuccess = py::intern("addSuccess"), addSkip = py::intern("addSkip"),
               addError = py::intern("addError"), addFailure = py::intern("addFailure"),
               _textMessage = py::intern("_textMessage"), success = py::intern("success"), skip = py::intern("skip"),
               error = py::intern("error"), fail = py::intern("fail"), strip = py::intern("strip"),
               get = py::intern("get"), split = py::intern("split"), testsRun = py::intern("testsRun"),
               errors = py::intern("errors"), failures = py::intern("failures"), skipped = py::intern("skipped"),
               BLANK = py::intern("BLANK"), script = py::intern("script"), log = py::intern("log"),
               stop_time = py::intern("stop_time"), submitter = py::intern("submitter"), tests = py::intern("tests"),
               results = py::intern("results");
    // the reader's steps
    nb::handle get_root = py::intern("get_root"), parse_root = py::intern("parse_root"),
               parse_testsuite = py::intern("parse_testsuite"), parse_testcase = py::intern("parse_testcase"),
               parse_properties = py::intern("parse_properties"), organize_result = py::intern("organize_result"),
               _organize_summary = py::intern("_organize_summary"), _organize_meta = py::intern("_organize_meta"),
               _organize_scripts = py::intern("_organize_scripts"),
               _parse_script_meta = py::intern("_parse_script_meta"),
               _parse_script_sections = py::intern("_parse_script_sections"),
               _parse_script_summary = py::intern("_parse_script_summary"), _init_summary = py::intern("_init_summary");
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
               k_sections = py::intern("sections"), k_summary = py::intern("summary"),
               k_scripts = py::intern("scripts");
};
// Being inline, this is one table shared by all source files that include the header. The module's
// init calls names.make() before it defines the classes, and that order matters:
// define_xunit_reader already reads names().get_root when it records the base get_root. A call to
// names() from a static initializer would come before make(), when there is no table yet.
inline core::NameTable<Names> names;

// Keeps a missing text apart from an empty one: an attribute that is not there becomes None, while
// one written as name="" becomes the empty str. Callers that want both treated alike use
// nonempty() first.
inline nb::object text_or_none(std::optional<std::string_view> text) {
    // The explicit nb::object gives both arms of the conditional the same type, whatever string
    // type to_str returns.
    return text ? nb::object(vyrex::xml::to_str(*text)) : nb::none();
}

// False for a missing text and for an empty one alike. Nothing is stripped, so a text of a single
// space counts as nonempty.
inline bool nonempty(std::optional<std::string_view> text) {
    // The presence test has to come first, since reaching into an empty optional is undefined
    // behaviour.
    return text && !text->empty();
}

}  // namespace vyrex::xunit_reader
