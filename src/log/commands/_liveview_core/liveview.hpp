// Internal declarations of vyrex.log.commands._liveview_core: the live view
// service of a running job. Each concern has its own file; module.cpp builds
// the class from them in the order its methods are listed.
#pragma once

#include "core/aio.hpp"
#include "core/module.hpp"
#include "core/pyclass.hpp"

#include <functional>

namespace vyrex::liveview {

extern core::Kept module;

inline constexpr const char* kNamespace = "/liveview";
inline constexpr const char* kDefaultLog = "TaskLog.Task-1";

// --- messages (messaging.cpp) -------------------------------------------------

// The awaitable emits: to one client, or to every client of the namespace.
nb::object emit_to(nb::handle self, nb::handle sid, nb::handle message);
nb::object broadcast(nb::handle self, const char* event, nb::handle message);
nb::dict message(const char* cmd, nb::handle data);
void debug(nb::handle message);
// Logs the failure being handled (a python_error) with its traceback at debug level.
void debug_traceback(const nb::python_error& e);
// Fails unless `name` is a text that names something inside the run-info
// directory once ".." and symbolic links are resolved. A tail checks its name
// before it registers; the run-info handler checks again before it opens.
void require_inside(nb::handle self, nb::handle name);
// Whether `name` in the run-info directory can be followed: false for what
// exists and is not a regular file (the reporter's socket, a pipe), which
// `tail` cannot follow or would wait on for ever; true for a missing file,
// whose tail reports it.
bool followable(nb::handle self, nb::handle name);

// --- the tail registry (tails.cpp) -----------------------------------------------

nb::object start_tailing(nb::handle self, nb::handle sid, nb::handle name, nb::handle event_name);
nb::object check_stop(nb::handle self, nb::handle sid, nb::handle name, nb::handle event_name);
core::Async liveview_stop_tailing(nb::object self, nb::object sid, nb::object message);
// Wakes the running tails registered under these keys so that they look at
// their records now rather than at their next chunk.
void wake_tails(nb::handle self, nb::handle event_name, nb::handle name, nb::handle sid);
// Ends every tail of a session that has gone and forgets its records.
void end_session_tails(nb::handle self, nb::handle sid);
// Whether the session has left the namespace, or is leaving it.
bool session_gone(nb::handle self, nb::handle sid);

// How a followed tail ended.
enum class TailEnd { stream_ended, stopped, session_gone };
struct Followed {
    TailEnd end;
    nb::object stop_record;  // the record _check_stop returned, when stopped
};
// Follows `stream` for one tail: sends each chunk as `chunk_message(chunk)`
// until the stream ends, the tail is stopped or its session goes; the stream
// is closed on every way out, so its `tail` child never outlives the tail.
core::Async follow(nb::object self, nb::object sid, nb::object name, nb::object event_name, nb::object stream,
                   std::function<nb::dict(nb::handle)> chunk_message, Followed* out);

core::Async liveview_tasklog(nb::object self, nb::object sid, nb::object message);
core::Async liveview_readfile(nb::object self, nb::object sid, nb::object message);
core::Async liveview_section_log(nb::object self, nb::object sid, nb::object message);

// --- the rest of the service ------------------------------------------------------

void init(nb::handle self, nb::object runinfo_dir, nb::object keep_alive, nb::object displayed_url, nb::kwargs kwargs);
core::Async connect_and_subscribe(nb::object self, nb::object app);
core::Async unsubscribe_and_disconnect(nb::object self, nb::object app);
core::Async print_section(nb::object self, nb::object section);
core::Async liveview_files(nb::object self, nb::object sid, nb::object message);
// Ends the file list of a session that has gone.
void end_session_file_lists(nb::handle self, nb::handle sid);
core::Async get_testsuite_impl(nb::object self);
core::Async liveview_get_testsuite(nb::object self, nb::object sid, nb::object message);
core::Async liveview(nb::object self, nb::object sid, nb::object message);
core::Async disconnect_request(nb::object self, nb::object sid);
core::Async connect(nb::object self, nb::object sid, nb::object environ);
void disconnect(nb::handle self, nb::handle sid);

}  // namespace vyrex::liveview
