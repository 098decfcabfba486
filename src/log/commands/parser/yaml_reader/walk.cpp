/*
 * Turns a loaded results document into plain records. Job data and summaries become dicts, while
 * the nested tree of plug-ins, sections and processors is laid out depth first as flat lists,
 * where a record names its ancestors by number. The numbers come from one counter shared by the
 * whole walk, so the order of the calls decides the numbering. With via_self_ set, the main steps
 * go through the reader object's own methods instead of direct C++ calls. set_module has to run
 * first, since the module's globals are looked up through it. The document is not left untouched:
 * processor items are rewritten in place and missing summary totals are filled in.
 */
#include "log/commands/parser/yaml_reader/walk.hpp"

#include "core/module.hpp"
#include "core/py.hpp"
#include "log/commands/parser/yaml_reader/fields.hpp"
#include "log/commands/parser/yaml_reader/names.hpp"
#include "log/commands/parser/yaml_reader/record.hpp"

#include <algorithm>
#include <cstring>

namespace vyrex::yaml_reader {

using namespace core::py;
using core::py::RecursionGuard;

namespace {

// Set by set_module. Searching job ids, recognising datetime objects and splitting script paths
// look up their Python modules and classes through it, so none of them can run before it is set.
core::Kept reader_module;

nb::object attr(nb::handle obj, nb::handle name) {
    return check(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// "{}.{}".format(a, b)
nb::object dotted_text(nb::handle a, nb::handle b) {
    const Names& k = names();
    // PyObject_Format raises unless the outcome is a text, so the PyUnicode calls below need no
    // type check even when a or b is a number.
    nb::object left = check(PyObject_Format(a.ptr(), k.empty.ptr()));
    nb::object right = check(PyObject_Format(b.ptr(), k.empty.ptr()));
    Py_ssize_t left_length = PyUnicode_GET_LENGTH(left.ptr());
    Py_ssize_t right_length = PyUnicode_GET_LENGTH(right.ptr());
    // A new text must be created wide enough for its widest character. The dot is ASCII and never
    // widens it, so the two parts decide. For "ab" and "c" the length is 2 + 1 + 1 = 4, the dot
    // goes to index 2 and "c" to index 3.
    Py_UCS4 max_char = std::max(PyUnicode_MAX_CHAR_VALUE(left.ptr()), PyUnicode_MAX_CHAR_VALUE(right.ptr()));
    nb::object out = check(PyUnicode_New(left_length + 1 + right_length, max_char));
    if (PyUnicode_CopyCharacters(out.ptr(), 0, left.ptr(), 0, left_length) < 0 ||
        PyUnicode_WriteChar(out.ptr(), left_length, '.') < 0 ||
        PyUnicode_CopyCharacters(out.ptr(), left_length + 1, right.ptr(), 0, right_length) < 0)
        raise_current();
    return out;
}

// value.lower(), remembering the answers for the few kind words a document uses.
nb::object lowered_text(nb::handle value) {
    // A subclass of str may define its own lower(), and other objects have their own rules, so
    // only exact texts go through the table.
    if (!PyUnicode_CheckExact(value.ptr())) return lower(value);
    static core::Kept known;
    if (!known.is_valid()) known = new_dict();
    // The hit is a reference borrowed from the table, so the returned object takes its own before
    // a later clear can drop the entry. Null without an error set means the text is new.
    if (PyObject* hit = PyDict_GetItemWithError(known.ptr(), value.ptr())) return nb::borrow(hit);
    if (PyErr_Occurred()) raise_current();
    nb::object out = lower(value);
    // Bounds the table for documents with endless different kinds: at 512 entries it is emptied
    // and starts over with the current text. `out` holds its own reference, so clearing cannot
    // free it.
    if (PyDict_GET_SIZE(known.ptr()) >= 512) PyDict_Clear(known.ptr());
    if (PyDict_SetItem(known.ptr(), value.ptr(), out.ptr()) < 0) raise_current();
    return out;
}

// text.replace(' ', 'T', 1), knowing the first blank lies before `limit`.
nb::object first_blank_to_t(nb::handle text, Py_ssize_t limit) {
    // The search covers indices 0 to limit - 1. A result of -1 means no blank, and the text itself
    // comes back; -2 means an exception is set.
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ' ', 0, limit, 1);
    if (at < 0) {
        if (at == -2) raise_current();
        return nb::borrow(text);
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // Texts are immutable, so the change is made in a new one that nobody else has seen yet. 'T'
    // is ASCII, so the width of the source is enough.
    nb::object out = check(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text.ptr())));
    if (PyUnicode_CopyCharacters(out.ptr(), 0, text.ptr(), 0, length) < 0) raise_current();
    if (PyUnicode_WriteChar(out.ptr(), at, 'T') < 0) raise_current();
    return out;
}

// The value of a result mapping, the reason and the data, as records carry them.
struct Result {
    // A mapping without a reason or data yields None for them, while a missing value yields
    // k.empty. All three are read at once, so the caller may overwrite the mapping's place
    // afterwards.
    nb::object value, reason, data;
};
Result result_of(nb::handle mapping) {
    const Names& k = names();
    return {get(mapping, k.value, k.empty), get(mapping, k.reason), get(mapping, k.data)};
}

// `element.get(key)` when truthy, else an empty handle.
nb::object truthy_get(nb::handle element, nb::handle key) {
    // The empty handle tests as false, which lets callers write `if (nb::object x =
    // truthy_get(...))` and leave the key out of a record altogether. Zero, an empty text and None
    // all count as absent here.
    nb::object value = get(element, key);
    return truthy(value) ? value : nb::object();
}

}  // namespace

nb::object dotted(nb::handle a, nb::handle b) {
    return dotted_text(a, b);
}

nb::object lowered(nb::handle value) {
    return lowered_text(value);
}

nb::object module_attribute(nb::handle name) {
    return core::py::global(reader_module, name);
}

void set_module(nb::handle module) {
    reader_module = module;
    names();
}

// Returns the part of the text that the pattern finds, or the whole text when nothing matches. A
// number therefore never comes back as a number: 4711 without a match gives "4711".
nb::object parse_result_id(nb::handle text) {
    const Names& k = names();
    // A job id written as a bare number is searched in its text form.
    nb::object str_ = PyUnicode_Check(text.ptr()) ? nb::borrow(text) : str(text);
    nb::object pattern = call_method(core::py::global(reader_module, k.re), k.compile, k.result_id_pattern);
    nb::object match = call_method(pattern, k.search, str_);
    if (match.is_none()) return str_;
    return call_method(match, k.group);
}

nb::object process_datetime(nb::handle dt) {
    const Names& k = names();
    if (PyUnicode_Check(dt.ptr())) {
        // A date written YYYY-MM-DD fills indices 0 to 9, so a blank at index 10 marks a date
        // followed by a time. The length test comes first because reading index 10 of a shorter
        // text would run past its end. A text with 'T' already at index 10 is returned unchanged.
        Py_ssize_t length = PyUnicode_GET_LENGTH(dt.ptr());
        // Texts too short to hold a date and a time ("N/A", a bare date) stay as they are.
        if (length < 11 || PyUnicode_READ_CHAR(dt.ptr(), 10) != ' ') return nb::borrow(dt);
        // The blank at index 10 guarantees a hit within the first 11 characters, but an earlier
        // blank wins, as with Python's replace: "ab cd efgh ij" becomes "abTcd efgh ij".
        return first_blank_to_t(dt, 11);
    }
    // PyYAML can deliver timestamps as datetime objects rather than texts, and these are written
    // in ISO form. Values that are neither, None included, end up as None.
    int is_datetime = PyObject_IsInstance(dt.ptr(), core::py::global(reader_module, k.datetime).ptr());
    if (is_datetime < 0) raise_current();
    if (is_datetime) return call_method(dt, k.isoformat);
    return nb::none();
}

nb::object Walk::results() const {
    return attr(reader_, names().results);
}

// The first call reads the reader's count and chooses how to go on: natively for an ordinary int
// that fits, otherwise by Python addition on the object itself. Reading is put off until a number
// is needed, so a walk that numbers nothing does not touch the attribute here.
nb::object SequenceCounter::next_number_read() {
    const Names& k = names();
    if (!loaded_) {
        number_ = attr(reader_, k._sequence_number);
        loaded_ = true;
        int overflow = 0;
        value_ = PyLong_CheckExact(number_.ptr()) ? PyLong_AsLongLongAndOverflow(number_.ptr(), &overflow) : 0;
        // The type is tested again because value_ is also 0 for anything that is not an exact int.
        // The bound of 2^62 leaves another 2^62 steps before a signed 64-bit count could overflow.
        native_ = PyLong_CheckExact(number_.ptr()) && !overflow && value_ >= 0 && value_ < (1LL << 62);
        // loaded_, value_ and native_ are settled before next() is called, so the count is not
        // read from the reader a second time.
        if (native_) {
            changed_ = true;
            return next();
        }
    }
    // Keeps whatever type the reader uses: a count of True is not an exact int and goes on as 2.
    // If the addition raises, number_ still holds the previous count.
    number_ = add(number_, k.one);
    changed_ = true;
    return number_;
}

void SequenceCounter::write_back() {
    if (changed_) core::py::setattr(reader_, names()._sequence_number, number_);
}

// The count goes back to the reader however the walk ends, as the methods'
// own `self._sequence_number += 1` would have left it.
Walk::~Walk() {
    if (!counter_.changed()) return;
    // The walk may end while a Python exception is set. It is put aside so that the attribute
    // write below runs with a clear error state, and put back at the end so that the caller still
    // sees it.
    PyObject* pending = core::py::fetch_exception();
    try {
        counter_.write_back();
    } catch (nb::python_error& e) {
        // A destructor must not throw, so a failed write is handed to the interpreter's unraisable
        // hook. This also clears the error before the pending exception returns.
        e.restore();
        PyErr_WriteUnraisable(reader_.ptr());
    }
    if (pending) core::py::restore_exception(pending);
}

// parent['parents'] + [parent['sequence_number']] under a numbered parent, else [].
nb::object Walk::parents_of(nb::handle parent_dict) {
    const Names& k = names();
    // A missing parent, or one whose number is missing or zero, gives an empty list. Otherwise a
    // parent numbered 6 with parents [1, 4] gives its children [1, 4, 6].
    if (!truthy(parent_dict) || !truthy(get(parent_dict, k.sequence_number))) return new_list();
    nb::object parents = item(parent_dict, k.parents);
    nb::object number = item(parent_dict, k.sequence_number);
    if (PyList_CheckExact(parents.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(parents.ptr());
        // The slots start out null and PyList_SET_ITEM takes over a reference, hence the Py_INCREF
        // for each copied number and release() for the last. The result is a new list, so changing
        // a child's parents cannot alter those of its parent.
        nb::object out = check(PyList_New(n + 1));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* value = PyList_GET_ITEM(parents.ptr(), i);
            Py_INCREF(value);
            PyList_SET_ITEM(out.ptr(), i, value);
        }
        PyList_SET_ITEM(out.ptr(), n, number.release().ptr());
        return out;
    }
    // Anything but an exact list is joined with Python's own `+`, which raises for types that
    // cannot be added to a list.
    nb::object tail = new_list();
    append(tail, number);
    return add(parents, tail);
}

// ---- job information -------------------------------------------------------

void Walk::parse_job_info(nb::handle root) {
    set_item(results(), names().meta, job_information(reader_, root));
}

// Fields read with item() are required and raise when absent; those read with get() fall back to a
// default or None. The order of the set_item calls is the key order of the resulting dict.
nb::object job_information(nb::handle reader_, nb::handle root) {
    const Names& k = names();
    nb::object meta = new_dict();
    nb::object job_name = item(root, k.name);
    set_item(meta, k.suite_name, get(root, k.suite_name, job_name));
    nb::object own_id = attr(reader_, k.result_id);
    // An id given to the reader wins. The document's id is read only when there is none, so it may
    // be missing in the other case.
    set_item(meta, k.result_id, truthy(own_id) ? own_id : parse_result_id(item(root, k.id)));
    set_item(meta, k.result_format, k.yaml);
    set_item(meta, k.submitter, item(root, k.submitter));
    set_item(meta, k.user, get(root, k.user, k.empty));
    set_item(meta, k.testbed, get(get(root, k.extra, k.no_mapping), k.testbed));
    set_item(meta, k.run_time, item(root, k.runtime));
    set_item(meta, k.start_time, process_datetime(item(root, k.starttime)));
    set_item(meta, k.stop_time, process_datetime(item(root, k.stoptime)));
    set_item(meta, k.kyl_tree, get(root, k.vyrexpath, k.empty));
    set_item(meta, k.exec_host, get(root, k.host, k.empty));
    set_item(meta, k.extra, get(root, k.extra));
    set_item(meta, k.job, item(root, k.name));
    // Set before the result is examined, so the key exists in every case and keeps its place ahead
    // of the reason and data when the text below replaces it.
    set_item(meta, k.result, k.empty);
    nb::object result = get(root, k.result);
    if (is_dict(result)) {
        Result r = result_of(result);
        set_item(meta, k.result, str(r.value));
        set_item(meta, k.result_reason, r.reason);
        set_item(meta, k.result_data, r.data);
    }
    set_item(meta, k.jobfile, get(root, k.jobfile, k.empty));
    if (nb::object hash = truthy_get(root, k.jobfile_hash)) set_item(meta, k.jobfile_hash, hash);
    if (nb::object job_type = truthy_get(root, k.job_type)) set_item(meta, k.job_type, job_type);
    set_item(meta, k.archive_location, str(attr(attr(reader_, k.archive), k.file)));
    set_item(meta, k.totaltasks, get(root, k.totaltasks));
    set_item(meta, k.related_id, attr(reader_, k.related_id));
    for (const nb::handle* key : {&k.component, &k.branch, &k.image, &k.release, &k.label, &k.request_id, &k.backend})
        set_item(meta, *key, get(get(root, k.extra, k.no_mapping), *key));
    set_item(meta, k.created_by, attr(reader_, k.created_by));
    set_item(meta, k.meta_info, attr(reader_, k.meta_info));
    if (nb::object git = truthy_get(get(root, k.xref, k.no_mapping), k.git)) set_item(meta, k.git_info, git);
    return meta;
}

// ---- summaries ---------------------------------------------------------------

nb::object Walk::parse_summary(nb::handle element) {
    return summary_record(element);
}

// Copies the counters under their record names, with k.zero for those the element lacks, then
// derives the totals. For 3 passed, 1 failed, 1 skipped and a success_rate of 75 with no total
// given, the total is 5 and the applicable tasks are 5 - 1 = 4.
nb::object summary_record(nb::handle element) {
    const Names& k = names();
    nb::object record = new_dict();
    const std::pair<const nb::handle*, const nb::handle*> counters[] = {
        {&k.pass, &k.passed},        {&k.passx, &k.passx},     {&k.fail, &k.failed},
        {&k.skip, &k.skipped},       {&k.unknown, &k.unknown}, {&k.block, &k.blocked},
        {&k.abort, &k.aborted},      {&k.error, &k.errored},   {&k.success_rate, &k.success_rate},
        {&k.never_run, &k.never_run}};
    for (auto [key, source] : counters) set_item(record, *key, get(element, *source, k.zero));
    if (!contains(element, k.total)) {
        // Every counter counts towards the total, whatever its name, except the rate.
        nb::object total = k.zero;
        // PyMapping_Items returns a separate list, and the total is stored only after the loop, so
        // it cannot be counted into itself.
        nb::object items = check(PyMapping_Items(element.ptr()));
        for_each(items, [&](nb::handle pair) {
            nb::object key = item(pair, k.zero), value = item(pair, k.one);
            int other = PyObject_RichCompareBool(key.ptr(), k.success_rate.ptr(), Py_NE);
            if (other < 0) raise_current();
            if (other) total = add(total, value);
        });
        // Stored in the element, not just the record: a second reading of the same element finds a
        // total and does not sum again.
        set_item(element, k.total, total);
    }
    set_item(record, k.total_tasks, item(element, k.total));
    set_item(record, k.applicable_tasks, subtract(item(record, k.total_tasks), item(record, k.skip)));
    return record;
}

// A summary that counts nothing gives way to the plug-in summary, when that one
// can be read; a plug-in summary that is missing or cannot be counted is ignored.
nb::object summary_or_plugin_summary(nb::handle summary, nb::handle element, nb::handle reader) {
    const Names& k = names();
    try {
        if (equal(item(summary, k.total_tasks), k.zero)) {
            nb::object plugin_summary = item(element, k.pluginsummary);
            // A valid reader sends the plug-in summary through its own method; an empty handle
            // keeps the work in C++.
            if (reader.is_valid()) return call_method(reader, core::py::intern("_parse_summary"), plugin_summary);
            return summary_record(plugin_summary);
        }
    } catch (nb::python_error& e) {
        // A missing plug-in summary raises KeyError, which is swallowed, and the original summary
        // stands. KeyboardInterrupt and SystemExit do not derive from Exception and pass through.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::borrow(summary);
}

nb::object Walk::summary_step(nb::handle element) {
    // A call by name on the reader lets a subclass that overrides the step have its version used.
    // The direct call skips that lookup. The same choice recurs at the other via_self_ tests.
    return via_self_ ? call_step("_parse_summary", element) : parse_summary(element);
}

nb::object Walk::call_step_under(const char* step, nb::handle element, nb::handle parent) {
    // The method about to run belongs to the reader and may number records itself, so the counter
    // is synced before control leaves this code.
    counter_.sync();
    static const core::Kept keyword{nb::make_tuple(core::py::intern("parent_dict"))};
    PyObject* argv[] = {reader_.ptr(), element.ptr(), parent.ptr()};
    // The 2 counts the positional arguments, reader and element. The third entry of argv is the
    // value of the one keyword, parent_dict.
    return check(PyObject_VectorcallMethod(core::py::intern(step).ptr(), argv, 2, keyword.ptr()));
}

void Walk::parse_job_summary(nb::handle element) {
    const Names& k = names();
    nb::object results_ = results();
    set_item(results_, k.summary, summary_step(item(element, k.summary)));
    nb::object summary = item(results_, k.summary);
    nb::object chosen = summary_or_plugin_summary(summary, element, via_self_ ? reader_ : nb::handle());
    // summary_or_plugin_summary returns the very same object when nothing better was found, so
    // identity is enough to tell whether the entry needs replacing.
    if (!chosen.is(summary)) set_item(results_, k.summary, chosen);
}

// ---- tasks and job plug-ins --------------------------------------------------

void Walk::parse_job(nb::handle root) {
    const Names& k = names();
    nb::object scripts = new_list();
    // The list enters the results before it is filled, so entries finished before an exception
    // remain there. Job plug-ins under `pre`, then tasks, then those under `post` are appended and
    // numbered in that order.
    set_item(results(), k.scripts, scripts);
    nb::object empty_list = new_list();
    auto job_plugin = [&](nb::handle plugin) {
        append(scripts, via_self_ ? call_step("_parse_job_plugins", plugin) : parse_job_plugins(plugin));
    };
    for_each(get(get(root, k.plugins, k.no_mapping), k.pre, empty_list), job_plugin);
    for_each(get(root, k.tasks, empty_list), [&](nb::handle task) {
        nb::object meta = via_self_ ? call_step("_parse_script_info", task) : parse_script_info(task);
        nb::object sections = via_self_ ? call_step("_parse_script", task) : parse_script(task);
        nb::object summary =
            summary_or_plugin_summary(summary_step(item(task, k.summary)), task, via_self_ ? reader_ : nb::handle());
        nb::object entry = new_dict();
        set_item(entry, k.meta, meta);
        set_item(entry, k.sections, sections);
        set_item(entry, k.summary, summary);
        append(scripts, entry);
    });
    for_each(get(get(root, k.plugins, k.no_mapping), k.post, empty_list), job_plugin);
}

nb::object Walk::parse_job_plugins(nb::handle element) {
    const Names& k = names();
    nb::object meta = new_dict();
    // The plug-in's name serves as the task id, and its log file takes the place of the script
    // name.
    set_item(meta, k.task_id, get(element, k.name, k.empty));
    set_item(meta, k.name, get(element, k.logfile, k.empty));
    set_item(meta, k.path, k.empty);
    nb::object entry = new_dict();
    set_item(entry, k.meta, meta);
    if (truthy(get(element, k.sections)))
        set_item(
            entry, k.sections,
            via_self_ ? call_step("_parse_top_level_plugin", element) : parse_top_level_plugin(element, nb::none()));
    if (nb::object summary = truthy_get(element, k.summary)) set_item(entry, k.summary, summary_step(summary));
    return entry;
}

nb::object Walk::parse_script_info(nb::handle script_element) {
    const Names& k = names();
    nb::object info = new_dict();
    set_item(info, k.task_id, item(script_element, k.id));
    nb::object name = item(script_element, k.name);
    // "login" becomes "login.py", while "login.py" stays as it is.
    if (!truthy(call_method(name, k.endswith, k.dot_py))) name = add(name, k.dot_py);
    set_item(info, k.name, name);
    nb::object os_path = attr(core::py::global(reader_module, k.os), k.path);
    set_item(info, k.path, call_method(os_path, k.dirname, get(script_element, k.testscript, k.empty)));
    return info;
}

// `result`, and `result_reason` and `result_data` under a result mapping, the
// way task and plug-in records carry them: the value as text.
static void add_text_result(Record& record, nb::handle element) {
    const Names& k = names();
    nb::object result = get(element, k.result);
    // Without a result mapping the record gets no reason or data keys at all. An empty mapping
    // still counts as one here, unlike in section_record, and the value is turned into text: True
    // becomes "True".
    if (!is_dict(result)) {
        record.add(k.result, nb::borrow(k.empty));
        return;
    }
    Result r = result_of(result);
    record.add(k.result, str(r.value));
    record.add(k.result_reason, r.reason);
    record.add(k.result_data, r.data);
}

nb::object Walk::parse_top_level_plugin(nb::handle element, nb::handle parent_dict) {
    nb::object sections = new_list();
    parse_top_level_plugin_into(sections, element, parent_dict);
    return sections;
}

// Appends the plug-in's record and then everything below it straight to the caller's list, which
// spares a temporary list per level. The times, run time, name and type are required and raise
// when absent.
void Walk::parse_top_level_plugin_into(nb::handle out, nb::handle element, nb::handle parent_dict) {
    const Names& k = names();
    Record r;
    r.add(k.start_time, process_datetime(item(element, k.starttime)));
    r.add(k.stop_time, process_datetime(item(element, k.stoptime)));
    r.add(k.run_time, item(element, k.runtime));
    r.add(k.section_name, item(element, k.name));
    nb::object section_id = get(element, k.id, item(element, k.name));
    r.add(k.section_id, section_id);
    r.add(k.section_type, lowered(item(element, k.type)));
    r.add(k.log_file, get(element, k.logfile, k.empty));
    r.add(k.log_start, k.zero);
    r.add(k.log_size, k.minus_one);
    add_text_result(r, element);
    r.add(k.description, get(element, k.description, k.empty));
    bool has_parent = truthy(parent_dict);
    r.add(k.parents, parents_of(parent_dict));
    r.add(k.parent_id, has_parent ? get(parent_dict, k.id) : nb::object(nb::none()));
    nb::object fullid = truthy_get(element, k.fullid);
    r.add(k.fullid, fullid ? fullid : section_id);
    r.add(k.source_file, get(element, k.testscript, k.empty));
    r.add(k.source_line, k.zero);
    // The number is drawn before text() is asked for the id, so that the id follows the count of
    // this record.
    nb::object number = counter_.next();
    r.add(k.sequence_number, number);
    r.add(k.steps, new_list());
    r.add(k.params, get(element, k.params));
    r.add(k.extra, get(element, k.extra));
    r.add(k.id, counter_.text());
    // The dict must be complete before the descent, because the children read their parent's
    // number, ancestors, id and fullid from it.
    nb::object record = r.build();
    append(out, record);
    if (!truthy(get(element, k.sections))) return;
    if (via_self_)
        extend(out, call_step_under("_flat_plugin_sections", element, record));
    else
        flat_plugin_sections_into(out, element, record);
}

nb::object Walk::parse_script(nb::handle element) {
    const Names& k = names();
    nb::object sections = new_list();
    Record r;
    // Unlike a plug-in, a task may lack its times and run time; k.empty is then used in their
    // place.
    r.add(k.start_time, process_datetime(get(element, k.starttime, k.empty)));
    r.add(k.stop_time, process_datetime(get(element, k.stoptime, k.empty)));
    r.add(k.run_time, get(element, k.runtime, k.empty));
    r.add(k.section_name, item(element, k.name));
    nb::object section_id = get(element, k.id, item(element, k.name));
    r.add(k.section_id, section_id);
    r.add(k.section_type, nb::borrow(k.testscript_word));
    if (nb::object script_type = truthy_get(element, k.script_type)) r.add(k.testscript_type, script_type);
    r.add(k.log_file, get(element, k.logfile, k.empty));
    r.add(k.log_start, k.zero);
    r.add(k.log_size, k.minus_one);
    add_text_result(r, element);
    r.add(k.description, get(element, k.description, k.empty));
    r.add(k.parent_id, nb::none());
    r.add(k.parents, new_list());
    nb::object fullid = truthy_get(element, k.fullid);
    r.add(k.fullid, fullid ? fullid : section_id);
    r.add(k.source_file, get(element, k.testscript, k.empty));
    r.add(k.source_line, k.zero);
    if (nb::object hash = truthy_get(element, k.testscript_hash)) r.add(k.source_hash, hash);
    nb::object number = counter_.next();
    r.add(k.sequence_number, number);
    r.add(k.id, counter_.text());
    r.add(k.params, get(element, k.params));
    r.add(k.extra, get(element, k.extra));
    if (nb::object git = truthy_get(get(element, k.xref, k.no_mapping), k.git)) r.add(k.git_info, git);
    nb::object record = r.build();
    append(sections, record);

    nb::object empty_list = new_list();
    // Both groups of plug-ins hang under the task's record, with the sections between them. The
    // shared empty_list is only iterated, so one list can serve as the fallback for both.
    auto task_plugins = [&](nb::handle which) {
        for_each(get(get(element, k.plugins, k.no_mapping), which, empty_list), [&](nb::handle plugin) {
            if (via_self_)
                extend(sections, call_step_under("_parse_top_level_plugin", plugin, record));
            else
                parse_top_level_plugin_into(sections, plugin, record);
        });
    };
    task_plugins(k.pre);
    if (via_self_)
        extend(sections, call_step_under("_flat_sections", element, record));
    else
        flat_sections_into(sections, element, record);
    task_plugins(k.post);
    return sections;
}

// ---- sections and processors -------------------------------------------------

// Lays the records of the processor list `element` out after those in `out`.
void Walk::parse_processor_into(nb::handle out, nb::handle element, nb::handle parent_dict) {
    nb::object records =
        via_self_ ? call_step("_parse_processor", element, parent_dict) : parse_processor(element, parent_dict);
    // parse_processor answers an empty element with an empty dict rather than a list, and this
    // test leaves it out.
    if (truthy(records)) extend(out, records);
}

nb::object Walk::flat_sections(nb::handle element, nb::handle parent_dict) {
    nb::object sections = new_list();
    flat_sections_into(sections, element, parent_dict);
    return sections;
}

// Emits a section, its `pre` processors, its children and then its `post` processors, so a record
// comes after its parent and numbers rise in reading order.
void Walk::flat_sections_into(nb::handle out, nb::handle element, nb::handle parent_dict) {
    const Names& k = names();
    // A document nested too deeply ends in a Python RecursionError instead of exhausting the C
    // stack.
    RecursionGuard guard(" while laying out sections");
    Fields e(element);
    nb::object type = e.item(Field::type);
    // The task word is compared as written, before any lowering; the other kinds are compared in
    // lower case. These elements get no record of their own, so their children and processors
    // attach to the parent's record.
    bool passes_through = equal(type, k.task_word);
    if (!passes_through) {
        nb::object kind = lowered(type);
        passes_through = equal(kind, k.prejobplugin) || equal(kind, k.postjobplugin) || equal(kind, k.standalone);
    }
    nb::object current = nb::borrow(parent_dict);
    if (!passes_through) {
        current = via_self_ ? call_step_under("_parse_section", element, parent_dict) : section_record(e, parent_dict);
        append(out, current);
    }
    // For an element that passes through, `current` is the caller's own record, which receives the
    // new dict. It must therefore accept item assignment, so None will not do as a parent here.
    set_item(current, k.processors, new_dict());
    parse_processor_into(out, get(e.get(Field::processors, k.no_mapping), k.pre), current);
    if (truthy(e.get(Field::sections)))
        for_each(e.item(Field::sections), [&](nb::handle child) {
            if (via_self_)
                extend(out, call_step_under("_flat_sections", child, current));
            else
                flat_sections_into(out, child, current);
        });
    parse_processor_into(out, get(e.get(Field::processors, k.no_mapping), k.post), current);
}

nb::object Walk::flat_plugin_sections(nb::handle element, nb::handle parent_dict) {
    nb::object sections = new_list();
    flat_plugin_sections_into(sections, element, parent_dict);
    return sections;
}

// Follows flat_sections_into with different rules for elements that pass through: any kind ending
// in the plug-in word does so, the parent's record is left unchanged, and the element's `pre`
// processors are not laid out.
void Walk::flat_plugin_sections_into(nb::handle out, nb::handle element, nb::handle parent_dict) {
    const Names& k = names();
    RecursionGuard guard(" while laying out plug-in sections");
    Fields e(element);
    nb::object kind = lowered(e.item(Field::type));
    bool passes_through = truthy(call_method(kind, k.endswith, k.plugin_word)) || equal(kind, k.standalone);
    nb::object current = nb::borrow(parent_dict);
    if (!passes_through) {
        current = via_self_ ? call_step_under("_parse_section", element, parent_dict) : section_record(e, parent_dict);
        append(out, current);
        set_item(current, k.processors, new_dict());
        parse_processor_into(out, get(e.get(Field::processors, k.no_mapping), k.pre), current);
    }
    if (truthy(e.get(Field::sections)))
        for_each(e.item(Field::sections), [&](nb::handle child) {
            if (via_self_)
                extend(out, call_step_under("_flat_plugin_sections", child, current));
            else
                flat_plugin_sections_into(out, child, current);
        });
    // An element that passes through may have None as its parent. Its `post` processors are then
    // left out, since there is no record to hang them on.
    if (truthy(current)) parse_processor_into(out, get(e.get(Field::processors, k.no_mapping), k.post), current);
}

nb::object Walk::parse_section(nb::handle element, nb::handle parent_dict) {
    return section_record(Fields(element), parent_dict);
}

// Keys for logs, sources, hashes and the like are added only when the section has them, so
// sections differ in shape. With every optional key present a record has 25, within Record's
// capacity of 40.
nb::object Walk::section_record(const Fields& e, nb::handle parent_dict) {
    const Names& k = names();
    Record r;
    nb::object result = e.get(Field::result);
    // The value keeps its type here instead of becoming text, and an empty mapping is treated like
    // no result.
    if (is_dict(result) && truthy(result)) {
        Fields value(result);
        r.add(k.result, value.get(Field::value, k.empty));
        r.add(k.result_reason, value.get(Field::reason));
        r.add(k.result_data, value.get(Field::data));
    } else {
        r.add(k.result, nb::borrow(k.empty));
    }
    nb::object logs = e.get(Field::logs);
    if (is_dict(logs) && truthy(logs)) {
        Fields log(logs);
        // A non-empty logs mapping must name its file, or the lookup raises; start and size have
        // defaults. Without logs the record has none of the three keys.
        r.add(k.log_file, log.item(Field::file));
        r.add(k.log_start, log.get(Field::begin, k.zero));
        r.add(k.log_size, log.get(Field::size, k.minus_one));
    }
    Fields xref(e.get(Field::xref, k.no_mapping));
    if (is_dict(xref.element()) && truthy(xref.element())) {
        r.add(k.source_file, xref.get(Field::file, k.empty));
        r.add(k.source_line, xref.get(Field::line, k.zero));
    }
    if (nb::object hash = xref.get(Field::source_hash); truthy(hash)) r.add(k.source_hash, hash);
    if (nb::object git = xref.get(Field::git); truthy(git)) r.add(k.git_info, git);
    r.add(k.start_time, process_datetime(e.item(Field::starttime)));
    r.add(k.stop_time, process_datetime(e.item(Field::stoptime)));
    r.add(k.run_time, e.item(Field::runtime));
    r.add(k.description, e.get(Field::description, k.empty));
    bool has_parent = truthy(parent_dict);
    r.add(k.parents, parents_of(parent_dict));
    r.add(k.details, e.get(Field::details));
    r.add(k.extra, e.get(Field::extra));
    nb::object section_type = lowered(e.item(Field::type));
    r.add(k.section_type, section_type);
    nb::object section_id = e.get(Field::id, e.item(Field::name));
    r.add(k.section_id, section_id);
    r.add(k.section_name, e.item(Field::name));
    if (equal(section_type, k.testcase))
        if (nb::object testcase_type = e.get(Field::testcase_type); truthy(testcase_type))
            r.add(k.testcase_type, testcase_type);
    nb::object fullid = e.get(Field::fullid, k.empty);
    // A section without a fullid of its own extends its parent's: "job.suite" and the id "login"
    // give "job.suite.login". Without a parent the falsy value is stored as it is.
    if (!truthy(fullid) && has_parent) fullid = dotted(item(parent_dict, k.fullid), section_id);
    r.add(k.fullid, fullid);
    if (has_parent) r.add(k.parent_id, get(parent_dict, k.id));
    // Drawn after the required fields have been read, so a section that fails on a missing one
    // uses up no number.
    nb::object number = counter_.next();
    r.add(k.sequence_number, number);
    r.add(k.id, counter_.text());
    return r.build();
}

// The mapping to rewrite for one processor item: the item itself on its first
// encounter, a fresh copy of its original content on any later one.
nb::object Walk::processor_to_rewrite(nb::handle processor) {
    // Rewriting pops keys such as the start time, so doing it twice to one dict would lose their
    // values. YAML aliases can make the same dict appear in several places, which is why later
    // encounters work from a saved copy.
    if (!is_dict(processor)) return nb::borrow(processor);
    auto seen = rewritten_.find(processor.ptr());
    // The saved original is copied again, so it stays intact for further encounters. The copies
    // are shallow, which suffices because rewriting only reads the nested logs and result
    // mappings.
    if (seen != rewritten_.end()) return check(PyDict_Copy(seen->second.original.ptr()));
    // The table is keyed by address. Holding a reference to the dict keeps it alive, so no other
    // object can turn up at the same address during the walk.
    rewritten_.emplace(processor.ptr(), Rewritten{nb::borrow(processor), check(PyDict_Copy(processor.ptr()))});
    return nb::borrow(processor);
}

nb::object Walk::parse_processor(nb::handle element, nb::handle parent_dict) {
    if (!truthy(element)) return new_dict();
    bool copied = false;
    if (PyList_Check(element.ptr())) {
        // A list met for the second time was already handed out with its items rewritten for the
        // first parent, so this visit must return a new list. Holding the list in kept_lists_
        // keeps its address from being reused.
        copied = !processor_lists_.insert(element.ptr()).second;
        if (!copied) kept_lists_.push_back(nb::borrow(element));
    }
    std::vector<nb::object> records;
    for_each(element, [&](nb::handle processor) {
        nb::object record = processor_to_rewrite(processor);
        rewrite_processor(record, parent_dict);
        // One copied item is enough to need a new list, because the document's list still holds
        // the item as rewritten elsewhere.
        copied = copied || !record.is(processor);
        records.push_back(std::move(record));
    });
    // The document's own list comes back, unless it holds copies now.
    if (!copied) return nb::borrow(element);
    nb::object out = new_list();
    for (const nb::object& record : records) append(out, record);
    return out;
}

// Changes the mapping itself: popped keys return under their record names at the end of the dict,
// and keys the rewrite does not know stay in it.
void Walk::rewrite_processor(nb::handle p, nb::handle parent_dict) {
    const Names& k = names();
    set_item(p, k.start_time, process_datetime(pop(p, k.starttime, k.empty)));
    set_item(p, k.stop_time, process_datetime(pop(p, k.stoptime, k.empty)));
    set_item(p, k.run_time, pop(p, k.runtime, k.empty));
    nb::object logs = get(p, k.logs);
    if (is_dict(logs) && truthy(logs)) {
        // The three values are read before anything is written, and the logs are removed last. A
        // mapping without a file therefore raises with the logs still in place.
        nb::object file = item(logs, k.file);
        nb::object begin = get(logs, k.begin, k.zero);
        nb::object size = get(logs, k.size, k.minus_one);
        set_item(p, k.log_file, file);
        set_item(p, k.log_start, begin);
        set_item(p, k.log_size, size);
        pop(p, k.logs, nb::none());
    }
    bool has_parent = truthy(parent_dict);
    // parent_id is set only under a numbered parent. Otherwise the key is not added and the
    // ancestors are an empty list.
    if (has_parent && truthy(get(parent_dict, k.sequence_number))) {
        set_item(p, k.parent_id, get(parent_dict, k.id));
        set_item(p, k.parents, parents_of(parent_dict));
    } else {
        set_item(p, k.parents, new_list());
    }
    nb::object result = get(p, k.result);
    if (is_dict(result) && truthy(result)) {
        Result r = result_of(result);
        set_item(p, k.result_reason, r.reason);
        set_item(p, k.result_data, r.data);
        // Replaces the mapping that the reason and data came from, which is possible because
        // result_of has already taken all three out.
        set_item(p, k.result, r.value);
    } else {
        set_item(p, k.result, k.empty);
    }
    set_item(p, k.section_type, lower(pop(p, k.type, k.empty)));
    set_item(p, k.section_name, pop(p, k.name, k.empty));
    // Must come before the id is overwritten below. An item with the id "p1" keeps "p1" as its
    // section id, and one without an id uses its name.
    set_item(p, k.section_id, get(p, k.id, item(p, k.section_name)));
    nb::object number = counter_.next();
    set_item(p, k.sequence_number, number);
    set_item(p, k.id, counter_.text());
    nb::object fullid = get(p, k.fullid, k.empty);
    // Stored first so that the key exists even without a parent. With one, a falsy value is then
    // replaced by the parent's fullid, a dot and the section id.
    set_item(p, k.fullid, fullid);
    if (!truthy(fullid) && has_parent)
        set_item(p, k.fullid, dotted(item(parent_dict, k.fullid), item(p, k.section_id)));
}

}  // namespace vyrex::yaml_reader
