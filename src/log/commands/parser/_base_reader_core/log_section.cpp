// LogSection: the view of one section record, which reads the section's
// slice of its task log by bytes or by lines.
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vyrex::base_reader {
namespace {

core::Kept LogSection;

// os.fspath(dir). Every section of a job shares one directory object, and a
// path object answers through Python code, so the last answer is kept; only
// for texts and paths, which cannot change, and with the object held so that
// its identity stays its own.
nb::object fspath(nb::handle dir) {
    static core::Kept last_dir, last_text, pure_path;
    if (dir.ptr() == last_dir.ptr()) return nb::borrow(last_text.get());
    nb::object text = nb::steal(PyOS_FSPath(dir.ptr()));
    if (!text.is_valid()) core::py::raise_current();
    if (!pure_path.is_valid()) pure_path = core::py::import_attr("pathlib", "PurePath");
    int immutable = PyUnicode_CheckExact(dir.ptr()) ? 1 : PyObject_IsInstance(dir.ptr(), pure_path.ptr());
    if (immutable < 0) core::py::raise_current();
    if (immutable) {
        last_dir = dir;
        last_text = text;
    }
    return text;
}

// The last join of a directory text and a log file text. The sections of a
// job mostly name a handful of task logs, one after the other, and the join
// is a function of the two texts alone.
struct LastJoin {
    core::Kept dir, file, joined;
};
LastJoin last_join;

// The text of the section's task log inside the archive, or "".
nb::object section_logfile(nb::handle archive, nb::handle log_file) {
    nb::object dir = fspath(archive.attr(names().dir));
    if (PyUnicode_CheckExact(dir.ptr()) && PyUnicode_CheckExact(log_file.ptr()) && dir.ptr() == last_join.dir.ptr() &&
        last_join.file.is_valid()) {
        int same = PyUnicode_Compare(log_file.ptr(), last_join.file.ptr());
        if (same == 0) return nb::borrow(last_join.joined.get());
        if (same == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    if (PyUnicode_Check(dir.ptr()) && PyUnicode_Check(log_file.ptr())) {
        Py_ssize_t dir_size, file_size;
        const char* dir_text = PyUnicode_AsUTF8AndSize(dir.ptr(), &dir_size);
        const char* file_text = dir_text ? PyUnicode_AsUTF8AndSize(log_file.ptr(), &file_size) : nullptr;
        if (file_text) {
            auto joined = core::join_inside({dir_text, (size_t)dir_size}, {file_text, (size_t)file_size});
            nb::object result = joined ? core::py::text(joined->data(), joined->size()) : core::py::text("");
            if (PyUnicode_CheckExact(dir.ptr()) && PyUnicode_CheckExact(log_file.ptr())) {
                last_join.dir = dir;
                last_join.file = log_file;
                last_join.joined = result;
            }
            return result;
        }
        PyErr_Clear();  // text the codec cannot carry: judged below by its bytes
    }
    // A name that is no path fails as the path library fails it.
    nb::object path =
        nb::steal(PyNumber_TrueDivide(core::py::import_attr("pathlib", "Path")(dir).ptr(), log_file.ptr()));
    if (!path.is_valid()) core::py::raise_current();
    // Path objects and texts with undecodable bytes: the same rule, on the
    // bytes the file system sees.
    nb::object fsencode = core::py::import_attr("os", "fsencode");
    nb::bytes dir_bytes(fsencode(dir)), name_bytes(fsencode(log_file));
    auto joined = core::join_inside({dir_bytes.c_str(), dir_bytes.size()}, {name_bytes.c_str(), name_bytes.size()});
    if (!joined) return core::py::text("");
    return core::py::import_attr("os", "fsdecode")(nb::bytes(joined->data(), joined->size()));
}

nb::object as_int(nb::handle value) {
    nb::object number = nb::steal(PyNumber_Long(value.ptr()));
    if (!number.is_valid()) core::py::raise_current();
    return number;
}

}  // namespace

// The record's link in the results viewer, when the viewer's address is known.
void add_viewer_link(nb::handle section, nb::handle result_id) {
    const Names& n = names();
    nb::object url = nb::borrow(PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), n.ADVERTISED_URL.ptr()));
    if (!url.is_valid()) url = nb::getattr(module, n.ADVERTISED_URL);  // raises when it was deleted
    if (core::py::truthy(url) && core::py::truthy(result_id)) {
        nb::object id = get_item(section, n.id, core::py::text(""));
        section[n.light_logviewer_url] =
            core::py::text("{}results/{}/run-results/section/{}").attr("format")(url, result_id, id);
    }
}

ViewFields view_fields(nb::handle archive, nb::handle section) {
    const Names& n = names();
    ViewFields fields;
    fields.log_start = as_int(get_item(section, n.log_start, nb::int_(0)));
    fields.log_size = as_int(get_item(section, n.log_size, nb::int_(-1)));
    nb::object log_file = get_item(section, n.log_file, nb::none());
    fields.logfile = core::py::truthy(log_file) ? section_logfile(archive, log_file) : core::py::text("");
    return fields;
}

namespace {

void set_view(nb::handle self, nb::handle archive, nb::handle section, const ViewFields& fields, nb::handle host) {
    const Names& n = names();
    self.attr(n.data) = section;  // the record itself: writes show in the results mapping
    self.attr(n.archive) = archive;
    self.attr(n.log_start) = fields.log_start;
    self.attr(n.log_size) = fields.log_size;
    self.attr(n.logfile) = fields.logfile;
    self.attr(n.host) = host;
}

void init(nb::handle self, nb::handle archive, nb::handle section, nb::handle host, nb::handle result_id) {
    ViewFields fields = view_fields(archive, section);
    set_view(self, archive, section, fields, host);
    add_viewer_link(section, result_id);
}

core::Kept empty_args;

nb::object has_line_prefix(nb::handle self, nb::handle line) {
    nb::object host = self.attr(names().host);
    int found = PySequence_Contains(line.ptr(), host.ptr());
    if (found < 0) core::py::raise_current();
    if (!found) return nb::bool_(false);
    nb::object pieces = line.attr("split")(": ");
    return nb::bool_(nb::len(pieces) >= 5);
}

nb::object get_time(nb::handle, nb::handle line) {
    try {
        nb::object stamp = line.attr("split")(": ")[2];
        return stamp.attr("split")("T")[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();  // no time stamp in that line
    }
}

// The log path to hand to the archive, after the checks every read makes.
nb::object readable_logfile(nb::handle self) {
    nb::object logfile = self.attr(names().logfile);
    if (!core::py::truthy(logfile)) raise_no_logfile(self);
    if (escapes_archive(self.attr(names().archive), logfile)) raise_no_logfile(self);
    return logfile;
}

core::Async read_logs(nb::object self, nb::object offset, nb::object limit, nb::object errors) {
    nb::object archive = self.attr(names().archive);
    if (is_robot_results(job_information(archive))) {
        nb::object page =
            co_await self.attr("get_robot_log_content")(nb::arg("offset") = offset, nb::arg("limit") = limit);
        co_return page;
    }
    nb::object logfile = readable_logfile(self);
    nb::dict options = read_options(errors);
    options["offset"] = offset;
    options["limit"] = limit;
    nb::object reading =
        archive.attr("read_bytes")(logfile, self.attr(names().log_start), self.attr(names().log_size), **options);
    nb::object page = co_await reading;
    co_return page;
}

core::Async read_log_lines(nb::object self, nb::object offset, nb::object limit, nb::object errors) {
    nb::object logfile = readable_logfile(self);
    nb::object archive = self.attr(names().archive);
    nb::dict options = read_options(errors);
    options["offset"] = offset;
    options["limit"] = limit;
    options["log_start"] = self.attr(names().log_start);
    options["log_size"] = self.attr(names().log_size);
    nb::object reading = archive.attr("read_lines")(logfile, **options);
    nb::object page = co_await reading;
    co_return page;
}

nb::object hash(nb::handle self) {
    // Views are mappings, yet each one is its own key: two views over equal
    // records compare equal and still hash apart.
    return core::py::check(PyLong_FromVoidPtr(self.ptr()));
}

}  // namespace

void define_log_section() {
    nb::object user_dict = core::py::global(module, "UserDict");
    core::ClassBuilder b(module, "LogSection", {user_dict},
                         "View of one section record: reads its slice of the task log.");
    b.def("__init__", "self, archive, section, host, result_id=''", init);
    b.def("_has_line_prefix", "self, line", has_line_prefix);
    b.def("_get_time", "self, line", get_time);
    add_robot_messages(b);
    add_device_executions(b);
    b.def_async("read_logs", "self, offset=0, limit=0, errors='strict'", read_logs);
    b.def_async("read_log_lines", "self, offset=None, limit=None, errors='strict'", read_log_lines);
    b.def("__hash__", "self", hash);
    b.relies_on({"__new__"});
    LogSection = b.finish();
    empty_args = nb::steal(PyTuple_New(0));
}

bool plain_log_section(nb::handle cls) {
    return cls.ptr() == LogSection.ptr() && core::as_built(cls);
}

nb::object made_log_section(nb::handle archive, nb::handle section, const ViewFields& fields, nb::handle host) {
    auto* type = reinterpret_cast<PyTypeObject*>(LogSection.ptr());
    nb::object view = nb::steal(type->tp_new(type, empty_args.ptr(), nullptr));
    if (!view.is_valid()) core::py::raise_current();
    set_view(view, archive, section, fields, host);
    return view;
}

nb::object new_log_section(nb::handle cls, nb::handle archive, nb::handle section, nb::handle host,
                           nb::handle result_id) {
    if (!plain_log_section(cls)) return cls(archive, section, host, result_id);
    nb::object view = made_log_section(archive, section, view_fields(archive, section), host);
    add_viewer_link(section, result_id);
    return view;
}

}  // namespace vyrex::base_reader
