// Interned attribute, key and module names of the log records, formatters and
// handlers, made once when the module sets up. The per-record paths read
// them from here, so no name is made or looked up again per record.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

namespace vyrex::norik {

// Interning gives one object per text, and some readers depend on that: the field getter in
// init_plain_record finds a key by address alone and raises KeyError when no address matches. A
// name added here should therefore be interned like the others, not built as a separate string.
struct Names {
    // The logger name a record carries; init_own_fields turns a value that is not text into its
    // str() before deriving names from it.
    nb::handle name = core::py::intern("name");
    nb::handle _name = core::py::intern("_name");
    nb::handle time = core::py::intern("time");
    nb::handle time_ns = core::py::intern("time_ns");
    nb::handle getLevelName = core::py::intern("getLevelName");
    nb::handle os = core::py::intern("os");
    nb::handle path = core::py::intern("path");
    nb::handle basename = core::py::intern("basename");
    nb::handle splitext = core::py::intern("splitext");
    nb::handle threading = core::py::intern("threading");
    nb::handle _levelToName = core::py::intern("_levelToName");
    nb::handle _startTime = core::py::intern("_startTime");
    nb::handle collections = core::py::intern("collections");
    nb::handle abc = core::py::intern("abc");
    nb::handle Mapping = core::py::intern("Mapping");
    nb::handle logThreads = core::py::intern("logThreads");
    nb::handle get_ident = core::py::intern("get_ident");
    nb::handle current_thread = core::py::intern("current_thread");
    // Together with _limbo this gives the thread count without a call: one running and one
    // starting thread make 1 + 1 = 2, which is more than one. If either table is missing or is not
    // a plain dict, other_threads_alive calls active_count() instead.
    nb::handle _active = core::py::intern("_active");
    nb::handle logMultiprocessing = core::py::intern("logMultiprocessing");
    nb::handle sys = core::py::intern("sys");
    nb::handle modules = core::py::intern("modules");
    nb::handle multiprocessing = core::py::intern("multiprocessing");
    nb::handle current_process = core::py::intern("current_process");
    nb::handle _current_process = core::py::intern("_current_process");
    nb::handle logProcesses = core::py::intern("logProcesses");
    nb::handle getpid = core::py::intern("getpid");
    nb::handle logAsyncioTasks = core::py::intern("logAsyncioTasks");
    nb::handle asyncio = core::py::intern("asyncio");
    nb::handle _asyncio = core::py::intern("_asyncio");
    nb::handle current_task = core::py::intern("current_task");
    nb::handle _get_running_loop = core::py::intern("_get_running_loop");
    nb::handle dunder_init = core::py::intern("__init__");
    nb::handle _style = core::py::intern("_style");
    nb::handle _fmt = core::py::intern("_fmt");
    nb::handle _defaults = core::py::intern("_defaults");
    nb::handle datetime = core::py::intern("datetime");
    nb::handle datefmt = core::py::intern("datefmt");
    nb::handle formatTime = core::py::intern("formatTime");
    nb::handle created = core::py::intern("created");
    nb::handle converter = core::py::intern("converter");
    nb::handle timetuple = core::py::intern("timetuple");
    nb::handle usesTime = core::py::intern("usesTime");
    nb::handle endswith = core::py::intern("endswith");
    nb::handle dunder_iter = core::py::intern("__iter__");
    nb::handle formatMessage = core::py::intern("formatMessage");
    nb::handle getMessage = core::py::intern("getMessage");
    nb::handle msg = core::py::intern("msg");
    nb::handle args = core::py::intern("args");
    nb::handle asctime = core::py::intern("asctime");
    nb::handle exc_info = core::py::intern("exc_info");
    nb::handle exc_text = core::py::intern("exc_text");
    nb::handle formatException = core::py::intern("formatException");
    nb::handle stack_info = core::py::intern("stack_info");
    nb::handle formatStack = core::py::intern("formatStack");
    nb::handle _apply_colour = core::py::intern("_apply_colour");
    nb::handle setLogRecordFactory = core::py::intern("setLogRecordFactory");
    // define_record reads __iter__ through the class's __dict__, which yields the stored object
    // itself without any binding by attribute lookup.
    nb::handle dunder_dict = core::py::intern("__dict__");
    nb::handle MESSAGE_FORMAT = core::py::intern("MESSAGE_FORMAT");
    nb::handle TIMESTAMP_FORMAT = core::py::intern("TIMESTAMP_FORMAT");
    nb::handle u_Y__m__dT_H__M__S = core::py::intern("%Y-%m-%dT%H:%M:%S");
    nb::handle _n = core::py::intern("\n");
    // The next four names are also the keywords with which record_items calls a part class that a
    // caller has put in place of the module's own; index counts from 1 there.
    nb::handle message = core::py::intern("message");
    nb::handle record = core::py::intern("record");
    nb::handle index = core::py::intern("index");
    nb::handle total = core::py::intern("total");
    // Looked up on the module each time parts are built, so a replacement class takes effect for
    // the next record with several lines.
    nb::handle NorikLogRecordPart = core::py::intern("NorikLogRecordPart");
    nb::handle tags = core::py::intern("tags");
    // The first part of a record keeps its parent's number, and each later part draws a new one
    // from the counter of the process.
    nb::handle seqnum = core::py::intern("seqnum");
    // The record's process id, used both as the key into LOG_SEQUENCE_COUNTER and as the value of
    // the pid tag.
    nb::handle process = core::py::intern("process");
    nb::handle levelname = core::py::intern("levelname");
    // derive_names uses this and the next two names: "vyrex.log.tcl.foo" gives application TCL and
    // message name FOO, while "vyrex.jobs.queue" gives application JOBS and no message name.
    nb::handle startswith = core::py::intern("startswith");
    nb::handle split = core::py::intern("split");
    nb::handle upper = core::py::intern("upper");
    nb::handle gethostname = core::py::intern("gethostname");
    nb::handle active_count = core::py::intern("active_count");
    nb::handle _limbo = core::py::intern("_limbo");
    // The fallback key for a level name that the severity map lacks.
    nb::handle INFO = core::py::intern("INFO");
    // Called only when the severity map is not a plain dict; a None result then leads to the INFO
    // entry.
    nb::handle get = core::py::intern("get");
    // Called on tags of a class other than NorikLogTags, so such a class has to provide its own
    // copy().
    nb::handle copy = core::py::intern("copy");
    nb::handle part = core::py::intern("part");
    nb::handle hostname = core::py::intern("hostname");
    nb::handle pid = core::py::intern("pid");
    nb::handle pname = core::py::intern("pname");
    nb::handle processName = core::py::intern("processName");
    // The tid and tname tags are set only when more than one thread is alive, so a record from a
    // process with a single thread has just pid and pname.
    nb::handle tid = core::py::intern("tid");
    nb::handle thread = core::py::intern("thread");
    nb::handle tname = core::py::intern("tname");
    nb::handle threadName = core::py::intern("threadName");
    // init_plain_record stores the own fields by position and ignores the key passed, so the order
    // in which init_own_fields sets them has to stay that of OWN_FIELDS.
    nb::handle norik_appname = core::py::intern("norik_appname");
    nb::handle norik_sev = core::py::intern("norik_sev");
    // Set to the level name when the logger name yields no message name.
    nb::handle norik_msgname = core::py::intern("norik_msgname");
    nb::handle items = core::py::intern("items");
    nb::handle splitlines = core::py::intern("splitlines");
    // The tuple of parts is kept on the record after the first iteration; a second handler
    // formatting the same record then reuses it and draws no further sequence numbers.
    nb::handle parts = core::py::intern("parts");
    // tags_str joins these pieces around the sorted pairs: pid 7 and pname Main become
    // "%[pid=7][pname=Main]: ". The percent sign and the closing colon appear once per field, the
    // brackets once per pair.
    nb::handle _ = core::py::intern("[");
    nb::handle __ = core::py::intern("=");
    nb::handle ___ = core::py::intern("]");
    nb::handle ____ = core::py::intern("%");
    nb::handle u__ = core::py::intern(": ");
    nb::handle empty = core::py::intern("");
    nb::handle format = core::py::intern("format");
    nb::handle formatter = core::py::intern("formatter");
    nb::handle flush = core::py::intern("flush");
    nb::handle lock = core::py::intern("lock");
    nb::handle acquire = core::py::intern("acquire");
    nb::handle stream = core::py::intern("stream");
    nb::handle release = core::py::intern("release");
    nb::handle handleError = core::py::intern("handleError");
    nb::handle terminator = core::py::intern("terminator");
    nb::handle write = core::py::intern("write");
    nb::handle filters = core::py::intern("filters");
    nb::handle filter = core::py::intern("filter");
    nb::handle emit = core::py::intern("emit");
    nb::handle coloured = core::py::intern("coloured");
    // The trailing underscore keeps the member clear of stdout, which the C library defines as a
    // macro.
    nb::handle stdout_ = core::py::intern("stdout");
    nb::handle _coloured = core::py::intern("_coloured");
    nb::handle setFormatter = core::py::intern("setFormatter");
    nb::handle dunder_name = core::py::intern("__name__");
};
// Being inline, this is one table shared by every source file that includes the header;
// names.make() runs early in module set-up, ahead of the code there that reads names().
inline core::NameTable<Names> names;

}  // namespace vyrex::norik
