// The walk of the device-clean reader: from the loaded
// `CleanResultsDetails.yaml` to the results mapping, one task entry per clean
// task, with a task record, a record per device and a record per step.
//
// Values are copied as the YAML load gives them. Reading one step is allowed
// to fail: the step keeps what it had read, and is listed only once it has its
// section number, so every listed record can be indexed.
#include "log/commands/parser/purgana_reader/walk.hpp"

#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/purgana_reader/names.hpp"

namespace vyrex::purgana_reader {
namespace {

// Fills the `meta`, `scripts` and `summary` entries of the reader's results from the loaded
// document. parse_job goes down from task to device to step, and each task yields one flat list of
// records, tied together by `parent_id` and `parents` rather than by nesting. Numbers come from a
// counter kept on the reader, so the order of the calls decides the ids, and a parent must be
// numbered before its children are read. Errors in steps are contained, while a key missing from a
// task or device record ends the whole walk.
constexpr const char* FALLBACK_TASK = "__dummy_testbed";

using reader::check;
using reader::new_summary;
using reader::next_number;
using reader::parents_below;

using core::py::item;

using core::py::contains;

// Runs `f`; an error of the ordinary kind (an Exception) ends it quietly,
// anything else (KeyboardInterrupt, SystemExit) goes on.
template <class F>
void contained(F&& f) {
    // Nothing is rolled back: what `f` stored before the error stays. Callers rely on this for
    // half-read steps and for defaults set before the call.
    try {
        f();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// ---------------------------------------------------------------------------
// Summaries and job information

}  // namespace

nb::dict parse_summary(nb::handle summary_element) {
    nb::dict summary = new_summary();
    summary["pass"] = item(summary_element, names().pass);
    summary["fail"] = item(summary_element, names().fail);
    summary["total_tasks"] = item(summary_element, names().total);
    // Reads the stored value back, so both keys hold the same object.
    summary["applicable_tasks"] = nb::object(summary["total_tasks"]);
    return summary;
}

// Unlike parse_summary, this works out the total instead of reading one: pass 3 and fail 1 give 4
// for both task counters. The sum uses Python's addition, so counts that cannot be added raise.
nb::dict parse_script_summary(nb::handle task) {
    nb::dict summary = new_summary();
    nb::object counts = item(task, names().summary);
    summary["pass"] = item(counts, names().pass);
    summary["fail"] = item(counts, names().fail);
    nb::object total = check(PyNumber_Add(nb::object(summary["pass"]).ptr(), nb::object(summary["fail"]).ptr()));
    summary["total_tasks"] = total;
    summary["applicable_tasks"] = total;
    return summary;
}

void parse_job_summary(nb::handle self, nb::handle data) {
    nb::object summary = item(data, names().summary);
    self.attr("results")["summary"] =
        through_self(self) ? self.attr("_parse_summary")(summary) : nb::object(parse_summary(summary));
}

void parse_job_info(nb::handle self, nb::handle data, nb::handle format) {
    nb::dict meta = core::py::new_dict();
    meta["suite_name"] = "";
    nb::object result_id = self.attr("result_id");
    // The reader's own id wins. The document's `resultid` is looked up only when that id is empty,
    // so it may be absent otherwise.
    meta["result_id"] = core::py::truthy(result_id) ? result_id : item(item(data, names().initinfo), names().resultid);
    meta["result_format"] = format;
    // An empty submitter becomes "", but the key itself must exist. `user` and `testbed_name`
    // below are tested first and may be absent; `cli` and `host` may not.
    nb::object submitter = item(item(data, names().initinfo), names().submitter);
    meta["submitter"] = core::py::truthy(submitter) ? submitter : core::py::text("");
    nb::object initinfo = item(data, names().initinfo);
    meta["user"] = contains(initinfo, names().user) ? item(initinfo, names().user) : core::py::text("");
    meta["cli"] = item(initinfo, names().cli);
    meta["start_time"] = item(data, names().starttime);
    meta["stop_time"] = item(data, names().stoptime);
    meta["run_time"] = item(data, names().runtime);
    meta["testbed"] =
        contains(initinfo, names().testbed_name) ? item(initinfo, names().testbed_name) : core::py::text("");
    meta["kyl_tree"] = "";
    meta["exec_host"] = item(initinfo, names().host);
    reader::add_reader_fields(meta, self, reader::JobKey::before_meta_info);
    // Stored last, so an error above never leaves a half-filled `meta` in the results.
    self.attr("results")["meta"] = meta;
}

nb::dict parse_script_info(nb::handle task_name) {
    nb::dict meta = core::py::new_dict();
    meta["task_id"] = task_name;
    meta["name"] = task_name;
    meta["path"] = "";
    return meta;
}

namespace {

// ---------------------------------------------------------------------------
// Task, device and step records

// The log position of a task or device record.
void add_log_position(nb::dict& record, nb::handle content) {
    nb::object logfile = item(content, names().logfile);
    record["log_file"] = item(logfile, names().name);
    record["log_start"] = item(logfile, names().begin);
    record["log_size"] = item(logfile, names().size);
    record["log_start_line"] = item(logfile, names().begin_lines);
    record["log_size_line"] = item(logfile, names().size_lines);
}

// Call this once for each record, since each call takes a new number from the reader. The id is
// that number as text: 7 gives "7".
void number(nb::dict& record, nb::handle self) {
    nb::object n = next_number(self);
    record["sequence_number"] = n;
    record["id"] = core::py::str(n);
}

}  // namespace

// Returns no parent, number or result keys, so merging it into a device record leaves those
// already stored there untouched.
nb::dict parse_init_info(nb::handle device_id, nb::handle element, nb::handle section_type) {
    nb::dict info = core::py::new_dict();
    info["section_id"] = device_id;
    info["section_name"] = device_id;
    info["section_type"] = section_type;
    info["description"] = "";
    add_log_position(info, element);
    info["source_file"] = "";
    info["source_line"] = 0;
    return info;
}

// One step, read as far as it goes: the first error ends the reading and the
// record keeps the keys stored before it.
nb::dict parse_step_info(nb::handle self, nb::handle element, nb::handle parent) {
    nb::dict info = core::py::new_dict();
    // The order of the reads decides what survives. A step without `result` fails before it is
    // numbered, so it uses up no number and parse_steps leaves it out. A step without `logfile`
    // already has its id, so it is listed, just without the log and source keys.
    contained([&] {
        nb::object name = item(element, names().name);
        info["start_time"] = item(element, names().starttime);
        info["stop_time"] = item(element, names().stoptime);
        info["run_time"] = item(element, names().runtime);
        info["result"] = item(element, names().result);
        number(info, self);
        info["section_name"] = name;
        info["section_id"] = name;
        info["parent_id"] = parent.attr("get")("id");
        // Built from the device record's own list and number, which is why parse_section must
        // number that record before it reads the steps.
        info["parents"] = parents_below(item(parent, names().parents), item(parent, names().sequence_number));
        // Not add_log_position: step records name the line keys `log_line_start` and
        // `log_line_size`, where task and device records have `log_start_line` and
        // `log_size_line`.
        nb::object logfile = item(element, names().logfile);
        info["log_file"] = item(logfile, names().name);
        info["log_start"] = item(logfile, names().begin);
        info["log_size"] = item(logfile, names().size);
        info["log_line_start"] = item(logfile, names().begin_lines);
        info["log_line_size"] = item(logfile, names().size_lines);
        info["source_file"] = "";
        info["source_line"] = "";
        info["section_type"] = "step";
    });
    return info;
}

namespace {

// Steps come from outside and may be malformed: a step is listed only once it
// has its number (a record without `id` could not be indexed), and a `steps`
// value that cannot be walked ends the steps of that device.
void parse_steps(nb::handle self, nb::handle device, nb::handle record, nb::list& out) {
    bool via_self = through_self(self);
    // This outer guard covers the iteration, the lookup of a step and a replaced
    // `_parse_step_info`; an error there ends the loop but keeps the steps already listed. The
    // built-in parse_step_info contains its own errors, so one bad step does not stop the next.
    contained([&] {
        if (!contains(device, names().steps)) return;
        nb::object steps = item(device, names().steps);
        nb::object it = check(PyObject_GetIter(steps.ptr()));
        while (PyObject* k = PyIter_Next(it.ptr())) {
            nb::object step_id = nb::steal(k);
            nb::object step = via_self ? self.attr("_parse_step_info")(step_id, item(steps, step_id), record)
                                       : nb::object(parse_step_info(self, item(steps, step_id), record));
            if (PySequence_Contains(step.ptr(), core::py::text("id").ptr()) == 1) out.append(step);
        }
        // PyIter_Next returns null both at the end and on an error, and only the error indicator
        // tells them apart.
        if (PyErr_Occurred()) core::py::raise_current();
    });
}

}  // namespace

// Gives the device record first and its steps after it. If the counter goes up by one and the
// device gets 2, its first two numbered steps get 3 and 4, and the next device gets 5.
nb::list parse_section(nb::handle self, nb::handle device_id, nb::handle element, nb::handle parent,
                       nb::handle section_type, nb::handle parents) {
    nb::list records = core::py::new_list();
    nb::dict record = core::py::new_dict();
    record["parent_id"] = parent;
    record["start_time"] = item(element, names().starttime);
    record["stop_time"] = item(element, names().stoptime);
    record["run_time"] = item(element, names().runtime);
    record["result"] = item(element, names().result);
    record["parents"] = parents;
    number(record, self);
    nb::object info = through_self(self) ? self.attr("_parse_init_info")(device_id, element, section_type)
                                         : nb::object(parse_init_info(device_id, element, section_type));
    // Calling `update` lets a replaced `_parse_init_info` return whatever dict.update accepts. Its
    // keys win over those stored above.
    check(PyObject_CallMethodOneArg(record.ptr(), core::py::text("update").ptr(), info.ptr()));
    records.append(record);
    parse_steps(self, element, record, records);
    return records;
}

nb::object parse_testcase(nb::handle self, nb::handle device_id, nb::handle device, nb::handle parent,
                          nb::handle parents) {
    nb::object testcase = core::py::text("testcase");
    if (through_self(self))
        return self.attr("_parse_section")(device_id, device, nb::bool_(true), parent, testcase, parents);
    return parse_section(self, device_id, device, parent, testcase, parents);
}

nb::list parse_script(nb::handle self, nb::handle task_id, nb::handle task) {
    nb::list records = core::py::new_list();
    nb::dict record = core::py::new_dict();
    record["start_time"] = item(task, names().starttime);
    record["stop_time"] = item(task, names().stoptime);
    record["run_time"] = item(task, names().runtime);
    record["section_name"] = task_id;
    record["section_id"] = task_id;
    record["section_type"] = "testscript";
    add_log_position(record, task);
    record["result"] = item(task, names().result);
    record["description"] = "";
    // A task is the top of its record tree: no parent and an empty `parents` list, from which the
    // lists of its devices are built.
    record["parent_id"] = nb::none();
    nb::list parents = core::py::new_list();
    record["parents"] = parents;
    record["source_file"] = "";
    record["source_line"] = 0;
    number(record, self);
    records.append(record);
    nb::object devices = item(task, names().devices);
    bool via_self = through_self(self);
    nb::object it = check(PyObject_GetIter(devices.ptr()));
    while (PyObject* k = PyIter_Next(it.ptr())) {
        nb::object device_id = nb::steal(k);
        nb::object device = item(devices, device_id);
        nb::object parent = record["id"];
        nb::object below = parents_below(parents, nb::object(record["sequence_number"]));
        nb::object device_records = via_self ? self.attr("_parse_testcase")(device_id, device, parent, below)
                                             : nb::object(parse_testcase(self, device_id, device, parent, below));
        // Extending rather than appending keeps the list flat: the task, then each device followed
        // by its own steps. A replaced `_parse_testcase` may return any iterable.
        check(PyObject_CallMethodOneArg(records.ptr(), core::py::text("extend").ptr(), device_records.ptr()));
    }
    // No guard surrounds this loop, so a failure while reading a device reaches the caller of
    // parse_job.
    if (PyErr_Occurred()) core::py::raise_current();
    return records;
}

namespace {

// The tasks: the document's `tasks`, or else the whole document as one task
// named after the testbed.
nb::object task_scope(nb::handle data) {
    nb::object tasks;
    contained([&] { tasks = item(data, names().tasks); });
    // Only a failed lookup leaves the object invalid. A `tasks` key that holds None counts as
    // found and is returned as it is.
    if (tasks.is_valid()) return tasks;
    nb::object name = core::py::text(FALLBACK_TASK);
    contained([&] {
        nb::object testbed = item(item(data, names().initinfo), names().testbed_name);
        if (core::py::truthy(testbed)) name = testbed;
    });
    nb::dict scope = core::py::new_dict();
    // For a document without `tasks` whose testbed is "tb1", the scope is {"tb1": document}. The
    // task's times, log, devices and summary are then read from the document's top level.
    scope[name] = data;
    return scope;
}

}  // namespace

void parse_job(nb::handle self, nb::handle data) {
    nb::object scope = task_scope(data);
    nb::list scripts = core::py::new_list();
    // The list goes into the results while still empty and is filled in place, so tasks finished
    // before an error stay visible there.
    self.attr("results")["scripts"] = scripts;
    bool via_self = through_self(self);
    nb::object it = check(PyObject_GetIter(scope.ptr()));
    while (PyObject* k = PyIter_Next(it.ptr())) {
        nb::object task_id = nb::steal(k);
        nb::object task = item(scope, task_id);
        nb::dict entry = core::py::new_dict();
        if (via_self) {
            entry["meta"] = self.attr("_parse_script_info")(task_id);
            entry["sections"] = self.attr("_parse_script")(task_id, task);
            entry["summary"] = self.attr("_parse_script_summary")(task);
        } else {
            entry["meta"] = parse_script_info(task_id);
            entry["sections"] = parse_script(self, task_id, task);
            entry["summary"] = parse_script_summary(task);
        }
        // Reached only when all three parts were read, so no entry lacks its meta, sections or
        // summary.
        scripts.append(entry);
    }
    if (PyErr_Occurred()) core::py::raise_current();
}

}  // namespace vyrex::purgana_reader
