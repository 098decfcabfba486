// The framework's log records, formatters and handlers.
//
// Every record of every job goes through this module, so the per-record path
// (record construction, formatting, emitting) works on C++ data and calls
// back into the interpreter only where a caller may have replaced a method,
// a formatter setting or a module-level name; whenever such a replacement is
// seen, the interpreter-level method runs instead, so behaviour stays the
// one a Python reader of the classes expects.
#pragma once

#include "core/pyclass.hpp"

namespace norik {

// Objects of the module and of the logging package that the hot paths compare
// against or call. Filled once at import; references are kept for the life of
// the process (the module is never unloaded).
struct State {
    nb::handle module;
    // logging
    nb::handle LogRecord_init, LogRecord_getMessage, Formatter_formatMessage, Formatter_usesTime, Formatter_formatTime,
        Handler_format, StreamHandler_flush, PercentStyle, default_formatter;
    nb::handle socket_gethostname, threading_active_count;
    // colour
    nb::handle colourizing_formatMessage;
    // this module's classes and the functions the fast paths recognise
    nb::handle Filterer_filter, Handler_handle, Handler_acquire, Handler_release;
    nb::handle NorikLogTags, NorikLogRecordPart, NorikLogRecord, NorikLogFormatter;
    nb::handle norik_format, norik_converter, record_iter, tasklog_emit, screen_emit;
    // cached texts
    nb::handle s_message, s_tags, s_seqnum, s_process, s_name, s_levelname;
};

State& state();

// Interned name, kept for the life of the process.
nb::handle intern(const char* text);

// The interned name of a literal, looked up once per place of use (hot paths).
#define NORIK_NAME(text) ([]() -> nb::handle { static const nb::handle name_ = ::norik::intern(text); return name_; }())

// A module-level name of this module, looked up at call time.
nb::object global(const char* name);

// A class attribute as the type sees it (the function object for a method).
nb::object type_attr(nb::handle obj, nb::handle name);

// Definitions, in the order the module creates them.
void define_record_classes();
void define_formatters();
void define_screen_handler();
void define_tasklog_handler();

// Hot-path entry points shared between the files.
nb::object tags_str(nb::handle tags);
// The items a record yields when iterated: itself, or its line parts.
nb::object record_items(nb::handle record);
nb::object format_record(nb::handle formatter, nb::handle record);
// StreamHandler.emit, with the formatting and flushing fast paths.
void stream_emit(nb::handle handler, nb::handle record);
// Handler.handle, emitting through stream_emit when emit is the module's own.
nb::object handle_record(nb::handle handler, nb::handle record);

}  // namespace norik
