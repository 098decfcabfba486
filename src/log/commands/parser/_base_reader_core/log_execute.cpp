// LogExecute: one device execution found in a section's lines.
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

namespace vyrex::base_reader {
namespace {

void init(nb::handle self, nb::handle archive, nb::kwargs kwargs) {
    self.attr("archive") = archive;
    for (auto [name, value] : kwargs) nb::setattr(self, name, value);
    self.attr("_format_type")();
}

// The type words of the banners, in the short form the viewer shows.
void format_type(nb::handle self) {
    nb::handle field = names().execute_type;
    if (!nb::hasattr(self, field)) return;
    nb::object type = self.attr(field);
    if (type.equal(core::py::text("executing")))
        self.attr(field) = core::py::text("execute");
    else if (type.equal(core::py::text("configure")))
        self.attr(field) = core::py::text("config");
}

nb::object to_json(nb::handle self) {
    nb::dict record = core::py::new_dict();
    for (const char* key : {"execute_id", "title", "execute_type", "device", "start_time", "logs"}) {
        if (nb::hasattr(self, key)) record[key] = self.attr(key);
    }
    return record;
}

// An execution found in Robot Framework messages keeps the section's message
// lines: there is no log file to read them back from.
nb::object page_of_messages(nb::handle self, nb::handle lines) {
    nb::object start = self.attr("start_line"), end = self.attr("end_line");
    nb::object bounds = nb::steal(PySlice_New(start.ptr(), end.ptr(), nullptr));
    if (!bounds.is_valid()) core::py::raise_current();
    nb::dict answer = core::py::new_dict();
    answer[names().count] = nb::int_(nb::len(lines));
    answer[names().file_content] = core::py::text("\n").attr("join")(lines[bounds]);
    return answer;
}

core::Async read_logs(nb::object self) {
    if (nb::hasattr(self, "_message_lines")) co_return page_of_messages(self, self.attr("_message_lines"));
    nb::object start = self.attr("start_line");
    nb::object limit = self.attr("end_line") - start;
    nb::object page = co_await self.attr("archive").attr("read_lines")(
        self.attr("logfile"), nb::arg("offset") = start, nb::arg("limit") = limit,
        nb::arg("log_start") = self.attr("section_log_start"), nb::arg("log_size") = self.attr("section_log_size"));
    co_return page;
}

}  // namespace

void define_log_execute() {
    core::ClassBuilder b(module, "LogExecute", {}, "One device execution: a command, configuration or ping.");
    b.def("__init__", "self, archive, **kwargs", init);
    b.def("_format_type", "self", format_type);
    b.def("to_json", "self", to_json);
    b.def_async("read_logs", "self", read_logs);
    b.finish();
}

}  // namespace vyrex::base_reader
