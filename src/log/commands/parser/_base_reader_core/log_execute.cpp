// LogExecute: one device execution found in a section's lines.
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

#include <algorithm>
#include <utility>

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

// The bounds, among the section's lines, of the execution's lines
// [start_line, end_line), or of the page lines[offset:offset + limit] of
// them, cut as the interpreter slices a list (TypeError when only one of the
// two is given).
std::pair<nb::object, nb::object> page_lines(nb::handle self, nb::handle offset, nb::handle limit) {
    nb::object start = self.attr("start_line"), end = self.attr("end_line");
    if (offset.is_none() && limit.is_none()) return {start, end};
    nb::object stop = nb::borrow(offset) + nb::borrow(limit);
    nb::object bounds = nb::steal(PySlice_New(offset.ptr(), stop.ptr(), nullptr));
    if (!bounds.is_valid()) core::py::raise_current();
    Py_ssize_t begin, last, step;
    if (PySlice_Unpack(bounds.ptr(), &begin, &last, &step) < 0) core::py::raise_current();
    Py_ssize_t first = nb::cast<Py_ssize_t>(start);
    PySlice_AdjustIndices(std::max<Py_ssize_t>(nb::cast<Py_ssize_t>(end) - first, 0), &begin, &last, step);
    return {nb::int_(first + begin), nb::int_(first + std::max(begin, last))};
}

// An execution found in Robot Framework messages keeps the section's message
// lines: there is no log file to read them back from.
nb::object page_of_messages(nb::handle lines, nb::handle begin, nb::handle end) {
    nb::object bounds = nb::steal(PySlice_New(begin.ptr(), end.ptr(), nullptr));
    if (!bounds.is_valid()) core::py::raise_current();
    nb::dict answer = core::py::new_dict();
    answer[names().count] = nb::int_(nb::len(lines));
    answer[names().file_content] = core::py::text("\n").attr("join")(lines[bounds]);
    return answer;
}

core::Async read_logs(nb::object self, nb::object offset, nb::object limit, nb::object errors) {
    nb::dict options = read_options(errors);
    auto [begin, end] = page_lines(self, offset, limit);
    if (nb::hasattr(self, "_message_lines")) co_return page_of_messages(self.attr("_message_lines"), begin, end);
    options["offset"] = begin;
    options["limit"] = end - begin;
    options["log_start"] = self.attr("section_log_start");
    options["log_size"] = self.attr("section_log_size");
    nb::object reading = self.attr("archive").attr("read_lines")(self.attr("logfile"), **options);
    nb::object page = co_await reading;
    co_return page;
}

}  // namespace

void define_log_execute() {
    core::ClassBuilder b(module, "LogExecute", {}, "One device execution: a command, configuration or ping.");
    b.def("__init__", "self, archive, **kwargs", init);
    b.def("_format_type", "self", format_type);
    b.def("to_json", "self", to_json);
    b.def_async("read_logs", "self, offset=None, limit=None, errors='strict'", read_logs,
                "The execution's lines, or the page lines[offset:offset + limit] of them.");
    b.finish();
}

}  // namespace vyrex::base_reader
