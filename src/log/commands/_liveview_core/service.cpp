// The life cycle of the live view: construction, start-up and clean-up hooks,
// the Socket.IO connection handlers, and the command dispatch.
#include "log/commands/_liveview_core/liveview.hpp"

#include "core/hosts.hpp"

#include <exception>
#include <optional>

namespace vyrex::liveview {
namespace {

// Which browser pages may talk to the live view. The run-info files it serves
// are private to the user, so a page of another site open in the same browser
// must not reach them: only the viewer's own pages (the origin the browser
// connected to, and the URL the viewer was announced under) are accepted.
// Origins are compared as browsers write them, through the host rule the
// viewer's Host check uses too: "http://10.1:9000/" is announced, and pages of
// "http://10.0.0.1:9000" ask.
nb::object allowed_origins(nb::handle displayed_url) {
    if (!core::py::truthy(displayed_url)) return nb::none();  // the library's own same-origin rule
    nb::object displayed = core::hosts::web_origin(displayed_url);
    if (displayed.is_none()) return nb::none();
    core::FunctionInfo info{"allowed_origin", "origin, environ=None", nullptr, "LiveViewSIO.allowed_origin",
                            "vyrex.log.commands._liveview_core"};
    return core::function(info, [displayed](nb::object origin, nb::object environ) -> nb::object {
        if (!PyUnicode_Check(origin.ptr())) return nb::bool_(false);
        nb::object asked = core::hosts::web_origin(origin);
        if (asked.is_none()) return nb::bool_(false);
        if (asked.equal(displayed)) return nb::bool_(true);
        if (environ.is_none()) return nb::bool_(false);
        nb::object scheme = environ.attr("get")("wsgi.url_scheme"), host = environ.attr("get")("HTTP_HOST");
        if (!PyUnicode_Check(scheme.ptr()) || !PyUnicode_Check(host.ptr())) return nb::bool_(false);
        return nb::bool_(asked.equal(core::hosts::web_origin(scheme + core::py::text("://") + host)));
    });
}

nb::object make_server(nb::handle displayed_url) {
    return core::py::global(module, "socketio")
        .attr("AsyncServer")(nb::arg("async_mode") = "aiohttp", nb::arg("logger") = false,
                             nb::arg("engineio_logger") = false,
                             nb::arg("cors_allowed_origins") = allowed_origins(displayed_url));
}

// Logs the failure of a start-up future that nobody awaits.
nb::object background_done(nb::handle self, const char* what) {
    std::string text = what;
    nb::object futures = self.attr("_startup_futures");
    core::FunctionInfo info{"done", "future", nullptr, "LiveViewSIO.background_done",
                            "vyrex.log.commands._liveview_core"};
    return core::function(info, [text, futures](nb::object future) -> nb::object {
        futures.attr("discard")(future);
        if (core::py::truthy(future.attr("cancelled")())) return nb::none();
        nb::object error = future.attr("exception")();
        if (!error.is_none())
            core::py::global(module, "logger")
                .attr("warning")(core::py::text("{} failed: {}").format(text.c_str(), error),
                                 nb::arg("exc_info") = error);
        return nb::none();
    });
}

void keep_running(nb::handle self, nb::handle awaitable, const char* what) {
    nb::object future = core::py::global(module, "asyncio").attr("ensure_future")(awaitable);
    self.attr("_startup_futures").attr("add")(future);
    future.attr("add_done_callback")(background_done(self, what));
}

// A reporter that cannot be reached fails the start-up with the system's own
// error; one that names no file ("No such file or directory") gets the socket
// path as its file name, so that the user learns which socket was missing.
[[noreturn]] void raise_naming_socket(nb::python_error& e, nb::handle socketpath) {
    if (!e.matches(PyExc_OSError)) throw;
    nb::object error = nb::borrow(e.value());
    if (!error.attr("filename").is_none() || error.attr("errno").is_none()) throw;
    nb::object named = nb::borrow(e.type())(error.attr("errno"), error.attr("strerror"), socketpath);
    PyErr_SetObject(e.type().ptr(), named.ptr());
    core::py::raise_current();
}

}  // namespace

void init(nb::handle self, nb::object runinfo_dir, nb::object keep_alive, nb::object displayed_url, nb::kwargs kwargs) {
    core::super(core::py::global(module, "LiveViewSIO"), self).attr("__init__")(**kwargs);
    if (!core::py::truthy(runinfo_dir)) return;

    self.attr("runinfo_dir") = runinfo_dir;
    self.attr("keep_alive") = keep_alive;
    self.attr("runinfo_handler") = core::py::global(module, "RunInfoFileHandler")(runinfo_dir);
    self.attr("section_handler") = core::py::global(module, "SectionHandler")();
    self.attr("tailing_records") = core::py::new_dict();
    self.attr("sio") = make_server(displayed_url);
    self.attr("_session_keys") = core::py::new_dict();  // session id -> its registry keys, (event name, name)
    self.attr("_tail_wakers") = core::py::new_dict();   // session id -> registry key -> its running tails' wakers
    self.attr("_file_lists") = core::py::new_dict();    // session id -> future that ends its file list
    self.attr("_startup_futures") = core::py::new_set();
    self.attr("sio").attr("attach")(self);

    nb::object logging = core::py::global(module, "logging");
    nb::object level = logging.attr("getLogger")().attr("level") + nb::int_(10);
    for (const char* name : {"aiohttp", "socketio", "engineio"})
        logging.attr("getLogger")(name).attr("setLevel")(level);

    self.attr("on_startup").attr("append")(self.attr("connect_and_subscribe"));
    self.attr("on_cleanup").attr("append")(self.attr("unsubscribe_and_disconnect"));

    nb::object sio = self.attr("sio");
    for (const char* event : {"liveview", "disconnect_request", "connect", "disconnect"})
        sio.attr("on")(event, nb::arg("handler") = self.attr(event), nb::arg("namespace") = kNamespace);
}

core::Async connect_and_subscribe(nb::object self, nb::object) {
    nb::object client = core::py::global(
        module, "ReportClient")(nb::arg("socketpath") = self.attr("runinfo_handler").attr("socketpath"));
    self.attr("reportclient") = client;
    try {
        client.attr("connect")();
    } catch (nb::python_error& e) {
        raise_naming_socket(e, self.attr("runinfo_handler").attr("socketpath"));
    }
    // Both run on after start-up: they are kept, and their failures logged.
    keep_running(self, client.attr("subscribe")(self.attr("print_section")), "Reporter subscription");
    keep_running(self, self.attr("get_testsuite_impl")(), "Testsuite walk at start-up");
    co_return nb::none();
}

core::Async unsubscribe_and_disconnect(nb::object self, nb::object) {
    nb::object client = self.attr("reportclient");
    client.attr("subscribed") = false;
    client.attr("close")();
    nb::object archive = nb::getattr(self, "archive", nb::none());
    if (core::py::truthy(archive)) {
        debug(core::py::text("Clean up unzipped archive file."));
        nb::object leaving = archive.attr("__aexit__")(nb::none(), nb::none(), nb::none());
        co_await leaving;
    }
    co_return nb::none();
}

core::Async connect(nb::object self, nb::object sid, nb::object) {
    nb::object sending = emit_to(self, sid, message("connect_successfully", core::py::text("Connected")));
    co_await sending;
    co_return nb::none();
}

core::Async disconnect_request(nb::object self, nb::object sid) {
    // Session ids belong to one namespace: name it, or the server looks in "/".
    nb::object leaving = self.attr("sio").attr("disconnect")(sid, nb::arg("namespace") = kNamespace);
    co_await leaving;
    co_return nb::none();
}

void disconnect(nb::handle self, nb::handle sid) {
    end_session_tails(self, sid);
    end_session_file_lists(self, sid);
}

// --- testsuite snapshot and file list ---------------------------------------------------

core::Async get_testsuite_impl(nb::object self) {
    nb::object loop = core::running_loop();
    nb::object exploring =
        loop.attr("run_in_executor")(nb::none(), core::py::global(module, "Explorer"), self.attr("reportclient"));
    nb::object testsuite = co_await exploring;
    nb::object walking =
        loop.attr("run_in_executor")(nb::none(), self.attr("section_handler").attr("parse_testsuite"), testsuite);
    nb::object sections = co_await walking;
    co_return sections;
}

core::Async liveview_get_testsuite(nb::object self, nb::object sid, nb::object) {
    nb::object walking = self.attr("get_testsuite_impl")();
    nb::object sections = co_await walking;
    nb::dict data = core::py::new_dict();
    data["event"] = "get_testsuite";
    data["sections"] = sections;
    nb::object sending = emit_to(self, sid, message("get_testsuite", data));
    co_await sending;
    co_return nb::none();
}

namespace {

// The entries of a listing a browser may follow: folders and regular files.
// The reporter's socket, a pipe and the like are left out: `tail` cannot
// follow them.
nb::list offered_files(nb::handle self, nb::handle files) {
    nb::list offered = core::py::new_list();
    for (nb::handle record : files)
        if (core::py::truthy(record["is_dir"]) || followable(self, record["item_path"])) offered.append(record);
    return offered;
}

}  // namespace

// The file list of a session: one loop per session (the service serves one
// directory), which ends when the reporter has gone, when its session
// disconnects, or when the session asks again (the new request takes over).
core::Async liveview_files(nb::object self, nb::object sid, nb::object) {
    nb::object asyncio = core::py::global(module, "asyncio");
    nb::object lists = self.attr("_file_lists");
    nb::object previous = lists.attr("pop")(sid, nb::none());
    if (!previous.is_none() && !core::py::truthy(previous.attr("done")())) previous.attr("set_result")(nb::none());
    // A command handled after its session's disconnect: nothing would end a
    // list begun for it.
    if (session_gone(self, sid)) co_return nb::none();
    nb::object ended = core::running_loop().attr("create_future")();
    lists[sid] = ended;
    nb::object pause;
    std::exception_ptr failure;
    try {
        while (!core::py::truthy(ended.attr("done")()) && core::py::truthy(self.attr("reportclient").attr("_socket"))) {
            nb::object listing = self.attr("runinfo_handler").attr("listdir")();
            nb::object files = co_await listing;
            nb::object sending = emit_to(self, sid, message("files", offered_files(self, files)));
            co_await sending;
            pause = asyncio.attr("ensure_future")(asyncio.attr("sleep")(core::py::global(module, "FILES_PERIOD")));
            nb::object either = asyncio.attr("wait")(nb::make_tuple(pause, ended),
                                                     nb::arg("return_when") = asyncio.attr("FIRST_COMPLETED"));
            co_await either;
        }
    } catch (...) {
        core::py::rethrow_forced_unwind();
        failure = std::current_exception();
    }
    if (pause.is_valid()) pause.attr("cancel")();
    if (lists.attr("get")(sid).is(ended)) lists.attr("pop")(sid);
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

void end_session_file_lists(nb::handle self, nb::handle sid) {
    nb::object ended = self.attr("_file_lists").attr("pop")(sid, nb::none());
    if (!ended.is_none() && !core::py::truthy(ended.attr("done")())) ended.attr("set_result")(nb::none());
}

// --- dispatch ------------------------------------------------------------------------------

namespace {

const char* const kCommands[][2] = {
    {"tasklog", "liveview_tasklog"},
    {"section_log", "liveview_section_log"},
    {"files", "liveview_files"},
    {"readfile", "liveview_readfile"},
    {"get_testsuite", "liveview_get_testsuite"},
    {"stop_tailing", "liveview_stop_tailing"},
};

}  // namespace

core::Async liveview(nb::object self, nb::object sid, nb::object request) {
    nb::object cmd = request.attr("get")("cmd");
    std::optional<nb::python_error> failure;
    try {
        if (!core::py::truthy(cmd)) {
            nb::str text("No cmd provided.");
            debug(text);
            nb::object sending = emit_to(self, sid, message("error", text));
            co_await sending;
            co_return nb::none();
        }
        for (const auto& [name, method] : kCommands) {
            if (!cmd.equal(core::py::text(name))) continue;
            nb::object running = self.attr(method)(sid, request);
            co_await running;
            co_return nb::none();
        }
        nb::object text = core::py::text("cmd {} is not supported.").format(cmd);
        debug(text);
        nb::object sending = emit_to(self, sid, message("error", text));
        co_await sending;
        co_return nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    nb::object text = core::py::text("Encounter exception while handling cmd {}.").format(cmd);
    debug(text);
    debug_traceback(*failure);
    nb::dict answer = core::py::new_dict();
    answer["cmd"] = "error";
    answer["received_cmd"] = cmd;
    answer["data"] = text + core::py::text(" ") + nb::str(failure->value());
    nb::object sending = emit_to(self, sid, answer);
    co_await sending;
    co_return nb::none();
}

}  // namespace vyrex::liveview
