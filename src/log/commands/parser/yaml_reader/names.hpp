// Interned names and constant values of the native results reader, made
// once when the module sets up.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

namespace vyrex::yaml_reader {

// Interned keys and constant values: the records are built with the same key
// objects every time, so their hashes are computed once.
struct Names {
    // document keys
    nb::handle name = core::py::intern("name"), suite_name = core::py::intern("suite_name"),
               id = core::py::intern("id"), submitter = core::py::intern("submitter"), user = core::py::intern("user"),
               extra = core::py::intern("extra"), testbed = core::py::intern("testbed"),
               runtime = core::py::intern("runtime"), starttime = core::py::intern("starttime"),
               stoptime = core::py::intern("stoptime"), vyrexpath = core::py::intern("vyrexpath"),
               host = core::py::intern("host"), result = core::py::intern("result"), value = core::py::intern("value"),
               reason = core::py::intern("reason"), data = core::py::intern("data"),
               jobfile = core::py::intern("jobfile"), jobfile_hash = core::py::intern("jobfile_hash"),
               job_type = core::py::intern("job_type"), totaltasks = core::py::intern("totaltasks"),
               component = core::py::intern("component"), branch = core::py::intern("branch"),
               image = core::py::intern("image"), release = core::py::intern("release"),
               label = core::py::intern("label"), request_id = core::py::intern("request_id"),
               backend = core::py::intern("backend"), xref = core::py::intern("xref"), git = core::py::intern("git"),
               summary = core::py::intern("summary"), pluginsummary = core::py::intern("pluginsummary"),
               passed = core::py::intern("passed"), passx = core::py::intern("passx"),
               failed = core::py::intern("failed"), skipped = core::py::intern("skipped"),
               unknown = core::py::intern("unknown"), blocked = core::py::intern("blocked"),
               aborted = core::py::intern("aborted"), errored = core::py::intern("errored"),
               success_rate = core::py::intern("success_rate"), never_run = core::py::intern("never_run"),
               total = core::py::intern("total"), plugins = core::py::intern("plugins"), pre = core::py::intern("pre"),
               post = core::py::intern("post"), tasks = core::py::intern("tasks"),
               testscript = core::py::intern("testscript"), script_type = core::py::intern("script_type"),
               logfile = core::py::intern("logfile"), description = core::py::intern("description"),
               fullid = core::py::intern("fullid"), testscript_hash = core::py::intern("testscript_hash"),
               params = core::py::intern("params"), sections = core::py::intern("sections"),
               type = core::py::intern("type"), logs = core::py::intern("logs"), file = core::py::intern("file"),
               begin = core::py::intern("begin"), size = core::py::intern("size"), line = core::py::intern("line"),
               source_hash = core::py::intern("source_hash"), details = core::py::intern("details"),
               testcase_type = core::py::intern("testcase_type"), processors = core::py::intern("processors");
    // record keys
    nb::handle result_id = core::py::intern("result_id"), result_format = core::py::intern("result_format"),
               run_time = core::py::intern("run_time"), start_time = core::py::intern("start_time"),
               stop_time = core::py::intern("stop_time"), kyl_tree = core::py::intern("kyl_tree"),
               exec_host = core::py::intern("exec_host"), job = core::py::intern("job"),
               result_reason = core::py::intern("result_reason"), result_data = core::py::intern("result_data"),
               archive_location = core::py::intern("archive_location"), related_id = core::py::intern("related_id"),
               created_by = core::py::intern("created_by"), meta_info = core::py::intern("meta_info"),
               git_info = core::py::intern("git_info"), pass = core::py::intern("pass"),
               fail = core::py::intern("fail"), skip = core::py::intern("skip"), block = core::py::intern("block"),
               abort = core::py::intern("abort"), error = core::py::intern("error"),
               total_tasks = core::py::intern("total_tasks"), applicable_tasks = core::py::intern("applicable_tasks"),
               meta = core::py::intern("meta"), scripts = core::py::intern("scripts"),
               task_id = core::py::intern("task_id"), path = core::py::intern("path"),
               section_name = core::py::intern("section_name"), section_id = core::py::intern("section_id"),
               section_type = core::py::intern("section_type"), testscript_type = core::py::intern("testscript_type"),
               log_file = core::py::intern("log_file"), log_start = core::py::intern("log_start"),
               log_size = core::py::intern("log_size"), parent_id = core::py::intern("parent_id"),
               parents = core::py::intern("parents"), source_file = core::py::intern("source_file"),
               source_line = core::py::intern("source_line"), sequence_number = core::py::intern("sequence_number"),
               steps = core::py::intern("steps");
    // reader attributes
    nb::handle results = core::py::intern("results"), _sequence_number = core::py::intern("_sequence_number"),
               archive = core::py::intern("archive");
    // module globals and methods
    nb::handle datetime = core::py::intern("datetime"), isoformat = core::py::intern("isoformat"),
               os = core::py::intern("os"), re = core::py::intern("re"), compile = core::py::intern("compile"),
               search = core::py::intern("search"), group = core::py::intern("group"),
               endswith = core::py::intern("endswith"), dirname = core::py::intern("dirname");
    // values
    nb::handle empty = core::py::intern(""), dot = core::py::intern("."), yaml = core::py::intern("yaml"),
               testscript_word = core::py::intern("testscript"), testcase = core::py::intern("testcase"),
               task_word = core::py::intern("Task"), prejobplugin = core::py::intern("prejobplugin"),
               postjobplugin = core::py::intern("postjobplugin"), standalone = core::py::intern("standalone"),
               plugin_word = core::py::intern("plugin"), dot_py = core::py::intern(".py"),
               result_id_pattern = core::py::intern("\\d{6,}");
    // These three are held as nb::object, unlike the interned names above: a plain nb::handle owns
    // no reference, so an integer made here and kept only as a handle could be freed while the
    // table still points at it. Each member keeps its own reference for as long as the table holds
    // it. Python integers are immutable, so one object can stand in any number of records at once,
    // and no record can change the value another one sees.
    nb::object zero = core::py::integer(0), minus_one = core::py::integer(-1), one = core::py::integer(1);
    // One dict object serves every lookup that falls back to it, and Fields::get hands back the
    // fallback itself with a new reference, not a copy. A write through such a result would
    // therefore outlast the lookup: if one element lacked `extra`, got this dict and had a key
    // stored in it, the next element without `extra` would appear to have that key too, even in a
    // later document. Code that needs a mapping it can fill, or one a record will keep and change,
    // has to make its own with new_dict, as report_of does for a missing `report`.
    nb::object no_mapping = core::py::new_dict();  // the `{}` default of lookups; never written to
};
// Being inline, this is a single table shared by all the source files that include the header, so
// the module setup fills it for each of them. The member initialisers above create Python objects,
// which needs a running interpreter and its lock, so they cannot run while the library's static
// variables are initialised; names.make() runs them first thing in the module body, before
// set_module, the imports and the class definition. Code that reads a name must run after that
// call. Work done without the interpreter lock, as in FastJson::parse, must not touch the
// reference counts of these objects.
inline core::NameTable<Names> names;

}  // namespace vyrex::yaml_reader
