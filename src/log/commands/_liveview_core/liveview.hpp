// Internal declarations of vyrex.log.commands._liveview_core: the live view
// service of a running job. Each concern has its own file; module.cpp builds
// the class from them in the order its methods are listed.
#pragma once

#include "core/aio.hpp"
#include "core/pyclass.hpp"

#include <functional>

namespace vyrex::liveview {

extern nb::handle module;
// The class, kept for the life of the process (cooperative super() calls).
extern nb::handle LiveViewSIO;

inline constexpr const char* kNamespace = "/liveview";
inline constexpr const char* kDefaultLog = "TaskLog.Task-1";

// A module-level name, looked up at call time (tests patch them).
inline nb::object global(const char* name) { return core::global(module, name); }

// --- messages (messaging.cpp) -------------------------------------------------

// The awaitable emits: to one client, or to every client of the namespace.
nb::object emit_to(nb::handle self, nb::handle sid, nb::handle message);
nb::object broadcast(nb::handle self, const char* event, nb::handle message);
nb::dict message(const char* cmd, nb::handle data);
void debug(nb::handle message);
// Logs the failure being handled (a python_error) with its traceback at debug level.
void debug_traceback(const nb::python_error& e);
// Fails unless `name` is a text that names something inside the run-info
// directory once ".." and symbolic links are resolved.
void require_inside(nb::handle self, nb::handle name);
// Fails unless `path` resolves inside the run-info directory; `shown` names it in the error.
void require_path_inside(nb::handle self, nb::handle path, nb::handle shown);

// --- the tail registry (tails.cpp) -----------------------------------------------

nb::object start_tailing(core::Args& a);
nb::object check_stop(core::Args& a);
core::Async liveview_stop_tailing(core::Args a);
// Wakes the running tails registered under these keys so that they look at
// their records now rather than at their next chunk.
void wake_tails(nb::handle self, nb::handle event_name, nb::handle name, nb::handle sid);
// Ends every tail of a session that has gone and forgets its records.
void end_session_tails(nb::handle self, nb::handle sid);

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

core::Async liveview_tasklog(core::Args a);
core::Async liveview_readfile(core::Args a);
core::Async liveview_section_log(core::Args a);

// --- the rest of the service ------------------------------------------------------

nb::object init(core::Args& a);
core::Async connect_and_subscribe(core::Args a);
core::Async unsubscribe_and_disconnect(core::Args a);
core::Async print_section(core::Args a);
core::Async liveview_files(core::Args a);
core::Async get_testsuite_impl(core::Args a);
core::Async liveview_get_testsuite(core::Args a);
core::Async liveview(core::Args a);
core::Async disconnect_request(core::Args a);
core::Async connect(core::Args a);
nb::object disconnect(core::Args& a);

}  // namespace vyrex::liveview
