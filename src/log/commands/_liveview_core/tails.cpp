// The tails of a running job's files: the registry through which a tail is
// stopped, the loop that follows one tail stream, and the three tailing
// commands (task log, any file, section log).
//
// A tail looks at its registry record when a chunk arrives, and also as soon
// as somebody stops it: every stop wakes the tails registered under its keys,
// so a tail of a file that no longer grows ends at once instead of keeping its
// `tail` child. A session that disconnects ends all of its tails, whatever
// moment of their start the disconnect meets: a tail looks at its session
// when it registers and again when it begins to follow.
#include "log/commands/_liveview_core/liveview.hpp"

#include "core/py.hpp"

namespace vyrex::liveview {
namespace {

// What the live view shows: a log with bytes its encoding cannot decode (device
// output is often Latin-1) is shown with them replaced, never refused.
nb::arg_v shown_errors() {
    return nb::arg("errors") = "replace";
}

// The records of one event name and name, without creating anything.
nb::object records_under(nb::handle self, nb::handle event_name, nb::handle name) {
    nb::object level2 = self.attr("tailing_records").attr("get")(event_name, core::py::new_dict());
    return level2.attr("get")(name, core::py::new_dict());
}

nb::object registry_key(nb::handle event_name, nb::handle name) {
    return nb::make_tuple(event_name, name);
}

// --- what each session registered -------------------------------------------------------
// The registry keeps the mapping of every name ever tailed, so walking it costs
// what every session ever asked for. A disconnect must cost only what its own
// session holds: each session's registry keys, and the wakers of its running
// tails, are kept by session id beside the registry.

void remember(nb::handle self, nb::handle sid, nb::handle event_name, nb::handle name) {
    nb::object keys = self.attr("_session_keys").attr("setdefault")(sid, core::py::new_dict());
    keys[registry_key(event_name, name)] = nb::none();
}

void forget(nb::handle self, nb::handle sid, nb::handle event_name, nb::handle name) {
    nb::object by_session = self.attr("_session_keys");
    nb::object keys = by_session.attr("get")(sid);
    if (keys.is_none()) return;
    keys.attr("pop")(registry_key(event_name, name), nb::none());
    if (nb::len(keys) == 0) by_session.attr("pop")(sid);
}

}  // namespace

// Whether the session has left the namespace, or is leaving it, as the
// Socket.IO server sees it. The server takes a leaving session off before it
// calls the disconnect handler, and handles each command as a task of its
// own, so a command can begin, or go on after a pause, once its session's
// tails have been ended: such a tail must not begin to follow.
bool session_gone(nb::handle self, nb::handle sid) {
    nb::object manager = self.attr("sio").attr("manager");
    return !core::py::truthy(manager.attr("is_connected")(sid, kNamespace));
}

namespace {

// --- wakers: one future per running tail, resolved by a stop ------------------------
// The result says whether the session has gone (True) or the record should be
// looked at (False).

nb::object arm(nb::handle self, nb::handle sid, nb::handle key) {
    nb::object waker = core::running_loop().attr("create_future")();
    // Ended already: nothing would ever resolve a waker kept for it.
    if (session_gone(self, sid)) {
        waker.attr("set_result")(true);
        return waker;
    }
    nb::object mine = self.attr("_tail_wakers").attr("setdefault")(sid, core::py::new_dict());
    mine.attr("setdefault")(key, core::py::new_list()).attr("append")(waker);
    // A stop that reached the record before the tail began to follow it.
    nb::object record = records_under(self, key[0], key[1]).attr("get")(sid);
    if (PyDict_Check(record.ptr()) && core::py::equal(record.attr("get")("stop_tailing"), Py_True))
        waker.attr("set_result")(false);
    return waker;
}

void disarm(nb::handle self, nb::handle sid, nb::handle key, nb::handle waker) {
    nb::object wakers = self.attr("_tail_wakers");
    nb::object mine = wakers.attr("get")(sid);
    if (mine.is_none()) return;  // the session has gone
    nb::object armed = mine.attr("get")(key);
    if (armed.is_none()) return;
    armed.attr("remove")(waker);
    if (nb::len(armed) == 0) mine.attr("pop")(key);
    if (nb::len(mine) == 0) wakers.attr("pop")(sid);
}

void resolve(nb::handle waker, bool session_gone) {
    if (!core::py::truthy(waker.attr("done")())) waker.attr("set_result")(session_gone);
}

}  // namespace

void wake_tails(nb::handle self, nb::handle event_name, nb::handle name, nb::handle sid) {
    nb::object mine = self.attr("_tail_wakers").attr("get")(sid);
    if (mine.is_none()) return;
    nb::object armed = mine.attr("get")(registry_key(event_name, name));
    if (armed.is_none()) return;
    for (nb::handle waker : armed) resolve(waker, false);
}

void end_session_tails(nb::handle self, nb::handle sid) {
    nb::object mine = self.attr("_tail_wakers").attr("pop")(sid, nb::none());
    if (!mine.is_none())
        for (nb::handle armed : mine.attr("values")())
            for (nb::handle waker : armed) resolve(waker, true);
    nb::object keys = self.attr("_session_keys").attr("pop")(sid, nb::none());
    if (keys.is_none()) return;
    for (nb::handle key : keys) records_under(self, key[0], key[1]).attr("pop")(sid, nb::none());
}

// --- the registry ------------------------------------------------------------------------

nb::object start_tailing(nb::handle self, nb::handle sid, nb::handle name, nb::handle event_name) {
    nb::dict record = core::py::new_dict();
    record["stop_tailing"] = false;
    nb::object level2 = self.attr("tailing_records").attr("setdefault")(event_name, core::py::new_dict());
    nb::object level3 = level2.attr("setdefault")(name, core::py::new_dict());
    level3[sid] = record;
    remember(self, sid, event_name, name);
    return nb::none();
}

nb::object check_stop(nb::handle self, nb::handle sid, nb::handle name, nb::handle event_name) {
    nb::object level3 = records_under(self, event_name, name);
    if (!core::py::truthy(level3)) return nb::bool_(false);
    if (!core::py::contains(level3, sid)) return nb::bool_(false);
    if (!core::py::equal(level3[sid]["stop_tailing"], Py_True)) return nb::bool_(false);
    nb::object record = level3.attr("pop")(sid);
    forget(self, sid, event_name, name);
    return record;
}

core::Async liveview_stop_tailing(nb::object self, nb::object sid, nb::object message) {
    // A stop that names nothing stoppable is dropped without an answer.
    try {
        nb::object data = message.attr("get")("data");
        if (core::py::truthy(data)) {
            nb::object event_name = data["event_name"], name = data["name"];
            nb::object record = self.attr("tailing_records")[event_name][name][sid];
            record["stop_tailing"] = true;
            wake_tails(self, event_name, name, sid);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    co_return nb::none();
}

// --- following one tail ------------------------------------------------------------------

core::Async follow(nb::object self, nb::object sid, nb::object name, nb::object event_name, nb::object stream,
                   std::function<nb::dict(nb::handle)> chunk_message, Followed* out) {
    nb::object asyncio = core::py::global(module, "asyncio");
    nb::object key = registry_key(event_name, name);
    nb::object check = self.attr("_check_stop");
    nb::object waker = arm(self, sid, key);
    nb::object next;  // the pending read of the next chunk
    out->end = TailEnd::stream_ended;
    std::exception_ptr failure;
    try {
        for (;;) {
            // A tail that is stopped, or whose session has gone, before it
            // reads starts no `tail` child.
            if (!core::py::truthy(waker.attr("done")())) {
                if (!next.is_valid()) next = asyncio.attr("ensure_future")(stream.attr("__anext__")());
                nb::object either = asyncio.attr("wait")(nb::make_tuple(next, waker),
                                                         nb::arg("return_when") = asyncio.attr("FIRST_COMPLETED"));
                co_await either;
            }
            if (core::py::truthy(waker.attr("done")())) {
                bool gone = core::py::truthy(waker.attr("result")());
                disarm(self, sid, key, waker);
                waker = nb::object();
                if (gone) {
                    out->end = TailEnd::session_gone;
                    break;
                }
                nb::object stop = check(sid, name, event_name);
                if (core::py::truthy(stop)) {
                    out->end = TailEnd::stopped;
                    out->stop_record = stop;
                    break;
                }
                waker = arm(self, sid, key);  // the record was replaced: this tail goes on
            }
            if (!next.is_valid() || !core::py::truthy(next.attr("done")())) continue;
            nb::object read = std::move(next);
            next = nb::object();
            nb::object error = read.attr("exception")();
            if (!error.is_none()) {
                if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopAsyncIteration)) break;
                core::py::restore_exception(error.release().ptr());
                throw nb::python_error();
            }
            nb::object chunk = read.attr("result")();
            nb::object stop = check(sid, name, event_name);
            if (core::py::truthy(stop)) {
                out->end = TailEnd::stopped;
                out->stop_record = stop;
                break;
            }
            nb::object sending = emit_to(self, sid, chunk_message(chunk));
            co_await sending;
        }
    } catch (...) {
        core::py::rethrow_forced_unwind();
        failure = std::current_exception();
    }
    if (waker.is_valid()) disarm(self, sid, key, waker);
    if (next.is_valid() && !core::py::truthy(next.attr("done")())) {
        next.attr("cancel")();
        nb::object cancelled = asyncio.attr("wait")(nb::make_tuple(next));
        co_await cancelled;
    }
    nb::object closing = stream.attr("aclose")();
    co_await closing;
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

namespace {

nb::object run_follow(nb::object self, nb::object sid, nb::object name, nb::object event_name, nb::object stream,
                      std::function<nb::dict(nb::handle)> chunk_message, Followed* out) {
    return core::make_coroutine(follow(std::move(self), std::move(sid), std::move(name), std::move(event_name),
                                       std::move(stream), std::move(chunk_message), out),
                                "follow", "LiveViewSIO.follow");
}

// Where the tail of `filename` begins; sends "tail_start" when found. A failure
// is logged, and leaves the returned object invalid.
core::Async tail_start(nb::object self, nb::object sid, nb::object filename, nb::object start_bytes, nb::object* record,
                       std::string* failure) {
    try {
        nb::object handler = self.attr("runinfo_handler");
        nb::object finding =
            start_bytes.is_valid()
                ? handler.attr("get_tail_start")(filename, nb::arg("start_bytes") = start_bytes, shown_errors())
                : handler.attr("get_tail_start")(filename, shown_errors());
        *record = co_await finding;
        nb::dict m = core::py::new_dict();
        m["cmd"] = "tail_start";
        m["data"] = *record;
        m["filename"] = filename;
        nb::object sending = emit_to(self, sid, m);
        co_await sending;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        debug_traceback(e);
        // get_tail_start finds no line 0 when nothing is written at or after the start yet.
        nb::object start = start_bytes.is_valid() ? start_bytes : nb::int_(0);
        *failure = nb::cast<std::string>(e.matches(PyExc_KeyError)
                                             ? core::py::text("no line begins at or after byte {}").format(start)
                                             : nb::str(e.value()));
    }
    co_return nb::none();
}

nb::object run_tail_start(nb::object self, nb::object sid, nb::object filename, nb::object start_bytes,
                          nb::object* record, std::string* failure) {
    return core::make_coroutine(tail_start(self, sid, filename, start_bytes, record, failure), "tail_start",
                                "LiveViewSIO.tail_start");
}

[[noreturn]] void cannot_tail(nb::handle filename, const std::string& reason) {
    core::py::raise(PyExc_Exception,
                    nb::cast<std::string>(core::py::text("Cannot tail {}: {}").format(nb::repr(filename), reason)));
}

void require_followable(nb::handle self, nb::handle filename) {
    if (!followable(self, filename)) cannot_tail(filename, "not a regular file");
}

// Called right after a tail registered: true when its session has gone
// already, in which case what it registered is forgotten and it ends at once.
bool registered_too_late(nb::handle self, nb::handle sid) {
    if (!session_gone(self, sid)) return false;
    end_session_tails(self, sid);
    return true;
}

// "tasklog" and "readfile": one algorithm, two names.
core::Async tail_file(nb::object self, nb::object sid, nb::object request, const char* event, const char* name_key) {
    nb::object name =
        core::py::contains(request, core::py::text("data")) ? nb::object(request["data"]) : core::py::text(kDefaultLog);
    require_inside(self, name);
    self.attr("_start_tailing")(sid, name, event);
    if (registered_too_late(self, sid)) co_return nb::none();
    require_followable(self, name);

    nb::object record;
    std::string failure;
    nb::object starting = run_tail_start(self, sid, name, nb::object(), &record, &failure);
    co_await starting;
    if (!record.is_valid()) cannot_tail(name, failure);

    nb::object stream = self.attr("runinfo_handler")
                            .attr("tailing_file")(name, nb::arg("start_bytes") = record["start_bytes"], shown_errors());
    std::string cmd = event;
    std::string key = name_key;
    auto chunk_message = [cmd, key, name](nb::handle chunk) {
        nb::dict m = core::py::new_dict();
        m["cmd"] = cmd.c_str();
        m["data"] = chunk;
        m[key.c_str()] = name;
        return m;
    };
    Followed out;
    nb::object following = run_follow(self, sid, name, core::py::text(event), stream, chunk_message, &out);
    co_await following;
    co_return nb::none();
}

}  // namespace

core::Async liveview_tasklog(nb::object self, nb::object sid, nb::object message) {
    return tail_file(std::move(self), std::move(sid), std::move(message), "tasklog", "task_name");
}

core::Async liveview_readfile(nb::object self, nb::object sid, nb::object message) {
    return tail_file(std::move(self), std::move(sid), std::move(message), "readfile", "filename");
}

// --- the section log -------------------------------------------------------------------

namespace {

bool is_page_request(nb::handle section) {
    return core::py::contains(section, core::py::text("limit")) ||
           core::py::contains(section, core::py::text("offset"));
}

// A section that has stopped with a log size of 0 logged nothing. The reads
// take a size of 0 for "to the end of the file", which fits a section still
// running; for one that has stopped it would show the sections after it.
bool logged_nothing(nb::handle section) {
    nb::object result = section.attr("get")("result");
    if (core::py::equal(result, core::py::text("running")) || section.attr("get")("stop_time").is_none()) return false;
    nb::object size = section.attr("get")("log_size");
    if (size.is_none()) return false;
    nb::object number = nb::steal(PyNumber_Long(size.ptr()));
    if (!number.is_valid()) {
        PyErr_Clear();  // the read says what is wrong with it
        return false;
    }
    int overflow = 0;
    return PyLong_AsLongLongAndOverflow(number.ptr(), &overflow) == 0 && overflow == 0;
}

}  // namespace

core::Async liveview_section_log(nb::object self, nb::object sid, nb::object message) {
    nb::object section = message.attr("get")("data");
    nb::object section_id = nb::str(section.attr("get")("id"));
    nb::object filename = section.attr("get")("log_file");
    nb::object result = section.attr("get")("result");
    bool running = (core::py::truthy(result) && core::py::equal(result, core::py::text("running"))) ||
                   section.attr("get")("stop_time").is_none();

    if (running && !is_page_request(section)) {
        if (PyUnicode_Check(filename.ptr())) require_inside(self, filename);
        nb::object event_name = core::py::text("section_log");
        self.attr("_start_tailing")(sid, section_id, event_name);
        if (registered_too_late(self, sid)) co_return nb::none();  // nobody is left to answer
        if (PyUnicode_Check(filename.ptr())) require_followable(self, filename);

        nb::object record;
        std::string failure;
        nb::object starting = run_tail_start(self, sid, filename, section.attr("get")("log_start"), &record, &failure);
        co_await starting;
        if (!record.is_valid()) cannot_tail(filename, failure);

        nb::object stream =
            self.attr("runinfo_handler")
                .attr("tailing_file")(filename, nb::arg("start_bytes") = record["start_bytes"], shown_errors());
        auto chunk_message = [section_id](nb::handle chunk) {
            nb::dict m = core::py::new_dict();
            m["cmd"] = "section_log";
            m["data"] = chunk;
            m["section_id"] = section_id;
            m["status"] = "running";
            return m;
        };
        Followed out;
        nb::object following = run_follow(self, sid, section_id, event_name, stream, chunk_message, &out);
        co_await following;
        if (out.end == TailEnd::session_gone) co_return nb::none();  // nobody is left to answer
        if (out.end == TailEnd::stopped && PyDict_Check(out.stop_record.ptr())) {
            nb::object stop_data = out.stop_record.attr("get")("data");
            if (core::py::truthy(stop_data)) section = stop_data;  // the section's own end
        }
    }

    if (core::py::equal(section["result"], core::py::text("running")) && !is_page_request(section))
        co_return nb::none();
    if (filename.is_none())
        core::py::raise(
            PyExc_Exception,
            nb::cast<std::string>(core::py::text("Logs file of section {} is not provided.").format(section_id)));
    nb::object runinfo_dir = self.attr("runinfo_dir");
    nb::object file_path = runinfo_dir / filename;
    if (!core::py::truthy(file_path.attr("exists")())) file_path = filename;
    // The handler's reads refuse a path that leads out of the run-info directory.
    nb::object path_text = nb::str(file_path);

    nb::dict payload = core::py::new_dict();
    payload["cmd"] = "section_log";
    payload["section_id"] = section_id;
    payload["status"] = section["result"];
    nb::object handler = self.attr("runinfo_handler");
    if (logged_nothing(section)) {
        payload["data"] = core::py::text("");
        if (is_page_request(section)) {
            payload["offset"] = section.attr("get")("offset", 0);
            payload["limit"] = section.attr("get")("limit", 20);
        }
    } else if (is_page_request(section)) {
        nb::object limit = section.attr("get")("limit", 20), offset = section.attr("get")("offset", 0);
        nb::object reading =
            handler.attr("read_lines")(path_text, nb::arg("log_start") = section.attr("get")("log_start"),
                                       nb::arg("log_size") = section.attr("get")("log_size"),
                                       nb::arg("offset") = offset, nb::arg("limit") = limit, shown_errors());
        nb::object page = co_await reading;
        payload["data"] = page["file_content"];
        payload["offset"] = offset;
        payload["limit"] = limit;
    } else {
        nb::object reading =
            handler.attr("read_bytes")(path_text, nb::arg("log_start") = section.attr("get")("log_start"),
                                       nb::arg("log_size") = section.attr("get")("log_size"), shown_errors());
        nb::object page = co_await reading;
        payload["data"] = page["file_content"];
    }
    nb::object sending = emit_to(self, sid, payload);
    co_await sending;
    co_return nb::none();
}

}  // namespace vyrex::liveview
