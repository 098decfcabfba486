// Reporter events: each becomes a live section record broadcast to every
// browser; the stop of a section ends the tails of its log; the stop of the
// testsuite ends the run, after registering the job's finished archive when
// the viewer is to stay alive.
#include "log/commands/_liveview_core/liveview.hpp"

#include "core/py.hpp"

namespace vyrex::liveview {
namespace {

// The `event` of a record or reporter event, or None where it has none (an
// error record, an event that is no mapping).
nb::object event_of(nb::handle mapping) {
    try {
        return mapping.attr("get")("event");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

bool is_text_starting(nb::handle value, const char* prefix) {
    return PyUnicode_Check(value.ptr()) && core::py::truthy(value.attr("startswith")(prefix));
}

// Hands every section-log tail of the stopped section its stop record.
void stop_section_tails(nb::handle self, nb::handle record) {
    nb::object tails = self.attr("tailing_records").attr("get")("section_log", core::py::new_dict());
    nb::object id = record.attr("get")("id");
    if (!core::py::contains(tails, id)) return;
    nb::object by_session = tails[id];
    for (nb::handle sid : nb::list(by_session)) {
        nb::object tail = by_session[sid];
        tail["stop_tailing"] = true;
        tail["data"] = record;
        wake_tails(self, core::py::text("section_log"), id, sid);
    }
}

// The job's archive below R/../../archive, named after the run-info directory R.
nb::object find_archive(nb::handle runinfo_dir) {
    try {
        nb::object root = runinfo_dir.attr("parent").attr("parent") / core::py::text("archive");
        // The directory's name is a file name, not a pattern.
        nb::object name = core::py::global(module, "glob").attr("escape")(runinfo_dir.attr("name"));
        nb::object pattern = core::py::text("**/{}.zip").format(name);
        for (nb::handle match : root.attr("glob")(pattern)) return nb::borrow(match);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

core::Async search_archive(nb::object self, nb::object* found) {
    nb::object asyncio = core::py::global(module, "asyncio");
    long tries = nb::cast<long>(core::py::global(module, "ARCHIVE_SEARCH_TRIES"));
    for (long i = 0; i < tries; ++i) {
        *found = find_archive(self.attr("runinfo_dir"));
        if (!found->is_none()) break;
        nb::object pause = asyncio.attr("sleep")(core::py::global(module, "ARCHIVE_SEARCH_PAUSE"));
        co_await pause;
    }
    co_return nb::none();
}

}  // namespace

core::Async print_section(nb::object self, nb::object section) {
    nb::object record = self.attr("section_handler").attr("parse_section")(section);
    nb::object sending = broadcast(self, "liveview", message("section", record));
    co_await sending;

    if (is_text_starting(event_of(record), "stop")) stop_section_tails(self, record);

    if (!event_of(section).equal(core::py::text("stop_testsuite"))) co_return nb::none();
    nb::dict payload = core::py::new_dict();
    if (core::py::truthy(self.attr("keep_alive"))) {
        nb::object found = nb::none();
        nb::object searching =
            core::make_coroutine(search_archive(self, &found), "search_archive", "LiveViewSIO.search_archive");
        co_await searching;
        nb::object logger = core::py::global(module, "logger");
        logger.attr("info")(found);
        if (!found.is_none()) {
            logger.attr("info")(core::py::text("New archive generated at: {}").format(found));
            nb::object res_uuid = self.attr("archives").attr("add_archive")(found);
            self.attr("res_uuid") = res_uuid;
            logger.attr("info")(core::py::text("Result id is {}").format(res_uuid));
            payload["result_id"] = res_uuid;
        }
    }
    nb::object ending = broadcast(self, "terminate", payload);
    co_await ending;
    self.attr("reportclient").attr("close")();
    co_return nb::none();
}

}  // namespace vyrex::liveview
