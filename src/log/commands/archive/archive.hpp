// Internal declarations shared by the parts of the module
// vyrex.log.commands.archive: each class is defined in its own file and
// registered by module.cpp in the order the module defines them.
#pragma once

#include "core/aio.hpp"
#include "core/module.hpp"
#include "core/pyclass.hpp"
#include "core/textfile.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vyrex::archive {

// The module object, set once when the module loads.
extern core::Kept module;

void define_file_flag();
void define_file_handler();
void define_archive();
void define_run_info_file_handler();

// --- text reading, shared by the classes --------------------------------------

// The encoding the interpreter opens text files with by default.
std::string default_encoding();
core::textfile::Charset charset_of(const std::string& encoding);

// `bytes` decoded with the interpreter's codec and error handler (its own
// decoding error on failure).
nb::object decode(std::string_view bytes, const std::string& encoding, const std::string& errors);
// Raises the interpreter's decoding error for text a scan could not decode.
[[noreturn]] void raise_bad_text(const core::textfile::BadText& bad, const std::string& encoding);

// An integer argument as the interpreter takes it (operator.index).
int64_t to_int64(nb::handle value);

// os.fspath(path) as text.
std::string path_text(nb::handle path);

// Fails with ValueError unless `path` resolves inside the handler's `dir`:
// the check every opening operation of a handler makes first.
void require_inside(nb::handle self, nb::handle path);

// The page answer of a read: {"count": ..., "file_content": ...}.
nb::dict page_answer(nb::handle count, nb::handle content);

// Logs `message` at debug level on the module logger.
void debug(const nb::object& message);

// Hands `pid`, a running child of this process that nothing else reaps, to
// a thread that terminates it, kills it if it still runs at once, and reaps
// it once it has ended (child_reaper.cpp); the caller waits for none of
// this. Raises OSError when no thread can take it.
void stop_and_reap(pid_t pid);
// Registers, once, when the module is set up: the exit hook that waits, for
// a bounded time, for the children handed over and still ending, and the
// fork handlers by which a forked child drops its copies of the reaper's
// pipes before any of its code runs.
void register_reaper_hooks();

}  // namespace vyrex::archive
