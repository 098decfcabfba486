// vyrex.log.commands.parser.live: the section handler, which turns a running
// job's reporter events and its testsuite tree into the flat live section
// records the viewer sends to the browser.
//
// Records are built key by key in the order the browser shows them; a key
// written twice keeps the place of its first writing. The task table (task
// log path -> task id) is the only shared state: reporter events use it on the
// event-loop thread while testsuite walks fill it from worker threads, so
// every single access to it holds the table lock, and nothing else does.
//
// SectionHandler is a plain class: the table (`tasks`) and its lock
// (`_tasks_lock`) are attributes of the instance, as a Python class would
// keep them, and the walk and the date formatting are found through the
// instance when a subclass may have replaced them.
#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

namespace vyrex::live {
namespace {

namespace py = core::py;

core::Kept module;
core::Kept allocate_lock;  // _thread.allocate_lock, without binding it in the module

constexpr const char* kModuleName = "vyrex.log.commands.parser.live";
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S";

// Interned keys and attribute names of reporter events and records, made once
// when the module sets up.
struct Names {
    nb::handle file = py::intern("file");
    nb::handle begin = py::intern("begin");
    nb::handle size = py::intern("size");
    nb::handle line = py::intern("line");
    nb::handle event = py::intern("event");
    nb::handle seq_num = py::intern("seq_num");
    nb::handle parent_seq_num = py::intern("parent_seq_num");
    nb::handle type = py::intern("type");
    nb::handle name = py::intern("name");
    nb::handle fullid = py::intern("fullid");
    nb::handle step = py::intern("step");
    nb::handle id = py::intern("id");
    nb::handle starttime = py::intern("starttime");
    nb::handle result = py::intern("result");
    nb::handle stoptime = py::intern("stoptime");
    nb::handle runtime = py::intern("runtime");
    nb::handle xref = py::intern("xref");
    nb::handle logfile = py::intern("logfile");
    nb::handle start_task = py::intern("start_task");
    nb::handle stop_task = py::intern("stop_task");
    nb::handle logs = py::intern("logs");
    nb::handle processors = py::intern("processors");
    nb::handle plugins = py::intern("plugins");
    nb::handle tasks = py::intern("tasks");
    nb::handle tasks_lock = py::intern("_tasks_lock");
    nb::handle acquire = py::intern("acquire");
    nb::handle release = py::intern("release");
    nb::handle parse_testsuite_section = py::intern("parse_testsuite_section");
    nb::handle process_datetime = py::intern("_process_datetime");
};
core::NameTable<Names> names;

// "{} {}".format(id, name): the name of a step carries its own id.
nb::object step_name(nb::handle id, nb::handle name) {
    return py::text("{} {}").attr("format")(id, name);
}

nb::object process_datetime(nb::handle dt) {
    if (!py::truthy(dt)) return nb::none();
    return dt.attr("strftime")(kTimeFormat);
}

// A fresh `logs` mapping covering a whole task log.
nb::dict whole_log(nb::handle logfile) {
    nb::dict logs = py::new_dict();
    logs["file"] = logfile;
    logs["begin"] = 0;
    logs["size"] = -1;
    return logs;
}

// Sets result, result_reason and result_data from a result object.
void put_result(nb::dict& record, nb::handle result) {
    record["result"] = py::str(result.attr("value"));
    record["result_reason"] = result.attr("reason");
    record["result_data"] = result.attr("data");
}

// --- the handler ---------------------------------------------------------------

// Whether the walk may call the class's own C++ directly: true for the class
// itself as built, false for a subclass or a replaced method.
bool as_built(nb::handle self) {
    return core::as_built(nb::handle((PyObject*)Py_TYPE(self.ptr())));
}

// self._process_datetime(dt)
nb::object format_time(nb::handle self, nb::handle dt) {
    if (as_built(self)) return process_datetime(dt);
    return py::call_method(self, names().process_datetime, dt);
}

// f(self.tasks) with the table lock held for that one access, as
// `with self._tasks_lock:` holds it.
template <class F>
nb::object with_table(nb::handle self, F&& f) {
    nb::object lock = py::getattr(self, names().tasks_lock);
    py::call_method(lock, names().acquire);
    nb::object result;
    try {
        result = f(py::getattr(self, names().tasks));
    } catch (...) {
        py::rethrow_after([&] { py::call_method(lock, names().release); });
    }
    py::call_method(lock, names().release);
    return result;
}

void register_task(nb::handle self, nb::handle logfile, nb::handle task_id) {
    with_table(self, [&](nb::object tasks) {
        py::set_item(tasks, logfile, task_id);
        return nb::object();
    });
}

// The id registered for `log_file`; never fails (a path that cannot be a
// key has no entry either).
nb::object task_of(nb::handle self, nb::handle log_file) {
    return with_table(self, [&](nb::object tasks) {
        PyObject* value = PyDict_CheckExact(tasks.ptr())
                              ? Py_XNewRef(PyDict_GetItemWithError(tasks.ptr(), log_file.ptr()))
                              : PyObject_GetItem(tasks.ptr(), log_file.ptr());
        if (!value) {
            PyErr_Clear();
            return nb::object();
        }
        return nb::steal(value);
    });
}

// log_file, log_start, log_size from a `logs` mapping, then the task id.
void put_logs(nb::handle self, nb::dict& record, nb::handle logs) {
    nb::object log_file = py::item(logs, names().file);
    record["log_file"] = log_file;
    record["log_start"] = py::get(logs, names().begin, nb::int_(0));
    record["log_size"] = py::get(logs, names().size, nb::int_(-1));
    nb::object task_id = task_of(self, log_file);
    if (task_id.is_valid()) record["task_id"] = task_id;
}

void put_xref(nb::dict& record, nb::handle xref) {
    record["source_file"] = py::get(xref, names().file, py::text(""));
    record["source_line"] = py::get(xref, names().line, nb::int_(0));
}

nb::dict event_record(nb::handle self, nb::handle section) {
    nb::dict record = py::new_dict();
    record["event"] = py::item(section, names().event);
    record["id"] = py::str(py::item(section, names().seq_num));
    nb::object parent_id = py::get(section, names().parent_seq_num, nb::none());
    if (PyLong_Check(parent_id.ptr())) parent_id = py::str(parent_id);
    record["parent_id"] = parent_id;
    nb::object section_type = py::lower(py::item(section, names().type));
    record["section_type"] = section_type;
    record["section_name"] = py::item(section, names().name);
    record["fullid"] = py::get(section, names().fullid, nb::none());
    if (py::equal(section_type, names().step))
        record["section_name"] = step_name(py::item(section, names().id), record["section_name"]);

    nb::object starttime = py::get(section, names().starttime, nb::none());
    if (py::truthy(starttime)) record["start_time"] = format_time(self, starttime);
    record["result"] = py::text("");
    nb::object result = py::get(section, names().result, nb::none());
    if (!result.is_none()) put_result(record, result);
    nb::object stoptime = py::get(section, names().stoptime, nb::none());
    if (py::truthy(stoptime)) {
        record["stop_time"] = format_time(self, stoptime);
        record["run_time"] = py::item(section, names().runtime);
    } else {
        record["result"] = py::text("running");
    }
    nb::object xref = py::get(section, names().xref, nb::none());
    if (py::truthy(xref)) put_xref(record, xref);
    nb::object logfile = py::get(section, names().logfile, nb::none());
    if (py::truthy(logfile)) record["logfile"] = logfile;

    nb::object event = record["event"];
    if (py::equal(event, names().start_task) || py::equal(event, names().stop_task)) {
        nb::object task_log = py::item(section, names().logfile);
        register_task(self, task_log, record["id"]);
        record["log_file"] = task_log;
        record["log_start"] = 0;
        record["log_size"] = -1;
    }
    nb::object logs = py::get(section, names().logs, nb::none());
    if (py::truthy(logs)) put_logs(self, record, logs);
    return record;
}

nb::dict parse_section(nb::handle self, nb::handle section) {
    try {
        return event_record(self, section);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::handle tb = e.traceback();
        nb::object lines = py::global(module, "traceback")
                               .attr("format_exception")(e.type(), e.value(), tb.is_valid() ? tb : nb::none());
        // No interpreter frame shows where the event failed: say it first.
        nb::object text = py::text("SectionHandler.parse_section could not read a reporter event:\n") +
                          py::text("").attr("join")(lines);
        py::global(module, "logger").attr("debug")(text);
        nb::dict error = py::new_dict();
        error["error"] = py::str(e.value());
        error["section"] = py::str(section);
        return error;
    }
}

// Start and stop of a tree node: start_time, result (with its reason and
// data), stop_time and run_time, or "running".
void put_times_and_result(nb::handle self, nb::dict& record, nb::handle node, bool result_first) {
    nb::object starttime = node.attr("starttime");
    if (!result_first && !starttime.is_none()) record["start_time"] = format_time(self, starttime);
    record["result"] = py::text("");
    nb::object result = nb::getattr(node, names().result, nb::none());
    if (!result.is_none()) put_result(record, result);
    if (result_first && !starttime.is_none()) record["start_time"] = format_time(self, starttime);
    nb::object stoptime = node.attr("stoptime");
    if (!stoptime.is_none()) {
        record["stop_time"] = format_time(self, stoptime);
        record["run_time"] = node.attr("runtime");
    } else {
        record["result"] = py::text("running");
    }
}

nb::object walk_section(nb::handle self, nb::handle section, nb::handle parent);

nb::list parse_testsuite(nb::handle self, nb::handle testsuite) {
    nb::list records = py::new_list();
    if (!py::truthy(testsuite)) return records;
    nb::dict record = py::new_dict();
    record["id"] = py::str(testsuite.attr("seq_num"));
    nb::object fullid = testsuite.attr("fullid");
    if (py::truthy(fullid)) record["fullid"] = fullid;
    record["section_name"] = testsuite.attr("name");
    record["parent_id"] = nb::none();
    record["section_type"] = py::lower(testsuite.attr("type"));
    put_times_and_result(self, record, testsuite, true);
    records.append(record);

    for (nb::handle task : testsuite.attr("tasks")) {
        nb::object seq_num = task.attr("seq_num");
        nb::object logfile = task.attr("logfile");
        register_task(self, logfile, seq_num);
        task.attr("logs") = whole_log(logfile);
        records.attr("extend")(walk_section(self, task, record));
    }
    return records;
}

nb::list parse_testsuite_section(nb::handle self, nb::handle section, nb::handle parent) {
    py::RecursionGuard guard(" while walking a testsuite tree");

    nb::list records = py::new_list();
    nb::dict record = py::new_dict();
    record["id"] = py::str(section.attr("seq_num"));
    nb::object fullid = section.attr("fullid");
    if (py::truthy(fullid)) record["fullid"] = fullid;
    record["parent_id"] = parent["id"];
    nb::object section_type = py::lower(section.attr("type"));
    record["section_type"] = section_type;
    record["section_name"] = section.attr("name");
    if (py::equal(section_type, names().step))
        record["section_name"] = step_name(section.attr("id"), record["section_name"]);
    put_times_and_result(self, record, section, false);
    nb::object xref = nb::getattr(section, names().xref, nb::none());
    if (!xref.is_none()) put_xref(record, xref);
    nb::object logfile = nb::getattr(section, names().logfile, nb::none());
    if (!logfile.is_none()) record["logfile"] = logfile;
    nb::object logs = nb::getattr(section, names().logs, nb::none());
    if (!logs.is_none()) put_logs(self, record, logs);
    records.append(record);

    nb::object processors = nb::getattr(section, names().processors, nb::none());
    if (!processors.is_none())
        for (nb::handle key : processors)
            for (nb::handle processor : processors[key]) records.attr("extend")(walk_section(self, processor, record));
    nb::object plugins = nb::getattr(section, names().plugins, nb::none());
    if (!plugins.is_none())
        for (nb::handle key : plugins)
            for (nb::handle plugin : plugins[key]) {
                plugin.attr("logs") = whole_log(plugin.attr("logfile"));
                records.attr("extend")(walk_section(self, plugin, record));
            }
    if (nb::hasattr(section, "sections"))
        for (nb::handle child : section.attr("sections")) records.attr("extend")(walk_section(self, child, record));
    return records;
}

// self.parse_testsuite_section(section, parent)
nb::object walk_section(nb::handle self, nb::handle section, nb::handle parent) {
    if (as_built(self)) return parse_testsuite_section(self, section, parent);
    return py::call_method(self, names().parse_testsuite_section, section, parent);
}

void init(nb::handle self) {
    py::setattr(self, names().tasks, py::new_dict());
    py::setattr(self, names().tasks_lock, py::call(allocate_lock));
}

}  // namespace
}  // namespace vyrex::live

VYREX_MODULE(live, m) {
    using namespace vyrex::live;
    module = m;
    vyrex::live::names.make();
    core::set_doc(m,
                  "The section handler: a running job's reporter events and testsuite tree as the live section "
                  "records the viewer shows.");
    core::import_modules(m, {"logging", "traceback"});
    m.attr("logger") = py::logger(kModuleName);

    allocate_lock = py::import_attr("_thread", "allocate_lock");

    core::ClassBuilder b(m, "SectionHandler", {},
                         "Turns reporter events and the testsuite tree of a running job into live section records, "
                         "and keeps the table of task logs.");
    b.def("__init__", "self", init);
    // Every argument may be None, as for a Python method: what the method
    // makes of it is its own business, not the binding's.
    b.def("parse_section", "self, section", parse_section,
          "The live section record of one reporter event, or an error record when it cannot be read.");
    b.def("parse_testsuite", "self, testsuite", parse_testsuite,
          "The records of the whole testsuite tree, depth first, the testsuite's own first.");
    b.def("parse_testsuite_section", "self, section, parent", parse_testsuite_section,
          "The records of one node and everything below it, depth first.");
    b.def_static("_process_datetime", "dt", process_datetime,
                 "`dt` as \"%Y-%m-%dT%H:%M:%S\", or None when it is false.");
    b.finish();
}
