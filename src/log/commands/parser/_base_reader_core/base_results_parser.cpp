// BaseResultsParser: owns a job's results mapping and the index of its
// sections; every results reader derives from it.
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

namespace vyrex::base_reader {
namespace {

void init(nb::handle self, nb::handle archive, nb::handle result_id, nb::handle uuid, nb::handle store_results,
          nb::handle related_id, nb::handle component, nb::handle branch, nb::handle created_by, nb::handle meta_info) {
    self.attr("archive") = archive;
    self.attr("results") = core::py::new_dict();
    self.attr("_sequence_number") = nb::int_(0);
    // Without a uuid of its own the reader goes by its result id.
    self.attr("uuid") = core::py::truthy(uuid) ? uuid : result_id;
    self.attr("result_id") = result_id;
    self.attr("related_id") = related_id;
    self.attr("component") = component;
    self.attr("branch") = branch;
    self.attr("store_results") = store_results;
    self.attr("created_by") = created_by;
    self.attr("meta_info") = meta_info;
    self.attr("BLANK") = core::py::text("");
}

nb::object parse(nb::handle self) {
    nb::object results = self.attr("results");
    nb::object get = results.attr("get");
    self.attr("meta") = get("meta");
    self.attr("scripts") = get("scripts");
    self.attr("summary") = get("summary");
    self.attr("prepare_sections")();
    return nb::borrow(self);
}

// fn(section, host) for each section record of the reader's task entries, in
// order, with the job's host as each record's view takes it.
template <class F>
void for_each_section(nb::handle scripts, nb::handle meta, F&& fn) {
    nb::str sections_key("sections"), exec_host("exec_host");
    for (nb::handle script : scripts) {
        nb::object sections = get_item(script, sections_key, core::py::new_list());
        for (nb::handle section : sections) fn(section, get_item(meta, exec_host, nb::none()));
    }
}

// The index of views that the module's own LogSection makes: each view made
// when it is first asked for (section_index.cpp), from what it would have
// taken of its record now.
void prepare_lazy_sections(nb::handle self) {
    SectionIndexWriter index;
    self.attr("sections_dict") = index.index();
    nb::object archive = self.attr("archive");
    index.set_archive(archive);
    nb::object uuid = self.attr("uuid");
    nb::object scripts = self.attr("scripts");
    for_each_section(scripts, self.attr("meta"), [&](nb::handle section, nb::handle host) {
        ViewFields fields = view_fields(archive, section);
        add_viewer_link(section, uuid);
        index.add(section[names().id], section, fields, host);
    });
}

void prepare_sections(nb::handle self) {
    PyObject* own = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), core::py::intern("LogSection").ptr());
    if (!own && PyErr_Occurred()) core::py::raise_current();
    if (own && plain_log_section(own)) return prepare_lazy_sections(self);
    // Another view class, or a changed one: every view is made now, by a call.
    nb::dict index = core::py::new_dict();
    self.attr("sections_dict") = index;
    nb::object log_section = core::py::global(module, "LogSection");
    nb::object archive = self.attr("archive");
    nb::object uuid = self.attr("uuid");
    nb::object scripts = self.attr("scripts");
    for_each_section(scripts, self.attr("meta"), [&](nb::handle section, nb::handle host) {
        index[section[names().id]] = new_log_section(log_section, archive, section, host, uuid);
    });
}

nb::object get_section(nb::handle self, nb::handle section_uuid) {
    if (!nb::hasattr(self, "sections_dict")) {
        // The plain indexing of this class, also for readers whose own parse is a coroutine.
        core::py::global(module, "BaseResultsParser").attr("parse")(self);
    }
    return self.attr("sections_dict").attr("get")(section_uuid);
}

nb::object get_task_names(nb::handle self) {
    nb::list names = core::py::new_list();
    nb::str meta("meta"), task_id("task_id"), sequence_number("sequence_number");
    Py_ssize_t position = 0;
    for (nb::handle script : self.attr("scripts")) {
        nb::dict entry = core::py::new_dict();
        entry[task_id] = script[meta][task_id];
        entry[sequence_number] = nb::int_(position++);
        names.append(entry);
    }
    return names;
}

nb::object get_overview(nb::handle self) {
    nb::object overview = nb::steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, self.attr("meta").ptr()));
    if (!overview.is_valid()) core::py::raise_current();
    overview["summary"] = self.attr("summary");
    return overview;
}

}  // namespace

void define_base_results_parser() {
    core::ClassBuilder b(module, "BaseResultsParser", {},
                         "Base of every results reader: holds the results mapping and indexes its sections.");
    // meta_info's default is one mapping shared by every reader built without one.
    b.def("__init__",
          "self, archive, result_id='', uuid='', store_results=False, related_id='N/A', "
          "component='N/A', branch='N/A', created_by='', meta_info={}",
          init);
    b.def("parse", "self", parse, "Index the sections of `results` and return the reader.");
    b.def("prepare_sections", "self", prepare_sections);
    b.def("get_section", "self, section_uuid", get_section);
    b.def("get_task_names", "self", get_task_names);
    b.def("get_overview", "self", get_overview);
    b.finish();
}

}  // namespace vyrex::base_reader
