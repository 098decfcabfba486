// The task-log handler: the job's log file, movable at any time, with other
// logs appended under its lock, and forked child processes sent to task logs
// of their own that can be merged back into the parent's when they exit.
#include "log/norik/norik.hpp"

namespace vyrex::norik {

namespace {

core::Kept TaskLogHandler_cls;
core::Kept ForkLogfileBlock_cls;
// Handler -> the stream it opened itself, both held weakly, for the fork hook
// below. Only those are replaced in a child: a stream that a caller gave the
// handler stays the caller's, as with the standard library's handlers.
core::Kept opened_streams;

void note_opened(nb::handle handler) {
    nb::object ref;
    try {
        ref = core::py::import_attr("weakref", "ref")(handler.attr("stream"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // No file of the operating system's either: nothing a child replaces.
        opened_streams.get().attr("pop")(handler, nb::none());
        return;
    }
    opened_streams.get()[handler] = ref;
}

nb::object os_mod() {
    return core::py::global(state().module, "os");
}
nb::object os_path() {
    return os_mod().attr("path");
}
nb::object logger() {
    return core::py::global(state().module, "logger");
}
nb::object mp_util() {
    return core::py::global(state().module, "multiprocessing").attr("util");
}

// handler.release(); a failure is reported as unraisable, and an error
// pending meanwhile is kept.
void release(nb::handle handler) {
    PyObject* exc = PyErr_Occurred() ? core::py::fetch_exception() : nullptr;
    PyObject* r = PyObject_CallMethod(handler.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(handler.ptr());
    if (exc) core::py::restore_exception(exc);
}

// body() under the handler lock, released on every way out. Released by a
// plain call, not a destructor: release() is Python code, and a thread
// stopped there at exit must be able to unwind out of it (a thread stopped
// inside body() unwinds without the GIL, and leaves the lock alone).
template <class F>
nb::object locked(nb::handle handler, F&& body) {
    handler.attr("acquire")();
    try {
        body();
    } catch (...) {
        core::py::rethrow_after([&] { release(handler); });
    }
    release(handler);
    return nb::none();
}

nb::object task_name(nb::handle logfile) {
    PyObject* r = PyNumber_Remainder(core::py::text("TaskLog-%s").ptr(), logfile.ptr());
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

nb::object open_file(nb::handle name, nb::handle mode, nb::handle encoding) {
    return core::py::import_attr("builtins", "open")(name, mode, nb::arg("encoding") = encoding);
}

// ---------------------------------------------------------------------------
// File handling

nb::object init(nb::handle self, nb::handle logfile, nb::handle mode, nb::handle encoding, nb::handle coloured) {
    nb::object path = os_path();
    if (core::py::truthy(logfile)) {
        nb::setattr(self, "logfile", path.attr("abspath")(path.attr("expanduser")(logfile)));
        nb::setattr(self, "logdir", path.attr("dirname")(logfile));
    } else {
        nb::setattr(self, "logfile", core::py::text(""));
        nb::setattr(self, "logdir", os_mod().attr("getcwd")());
    }
    nb::list history = core::py::new_list();
    history.append(self.attr("logfile"));
    nb::setattr(self, "history", history);
    nb::setattr(self, "mode", mode);
    nb::setattr(self, "encoding", encoding);
    core::py::import_attr("logging", "StreamHandler").attr("__init__")(self, self.attr("_open")());
    self.attr("set_name")(task_name(self.attr("logfile")));
    nb::setattr(self, "forked_log_pattern", core::py::text("{parent}:pid-{pid}"));
    nb::setattr(self, "_on_fork_logfile", nb::none());
    nb::setattr(self, "_consolidate_forked_logs", nb::bool_(false));
    nb::setattr(self, "coloured", coloured);
    note_opened(self);
    return nb::none();
}

nb::object set_coloured(nb::handle self, nb::handle value) {
    nb::setattr(self, "_coloured", value);
    const char* cls = core::py::truthy(value) ? "ColouredTaskLogFormatter" : "TaskLogFormatter";
    self.attr("setFormatter")(core::py::global(state().module, cls)());
    return nb::none();
}

// Opens like the mode's own flags, and appends: for open() as an opener.
core::Kept appending_opener;

// Whether `mode` creates or empties the file it opens ('w', 'x').
bool starts_empty(nb::handle mode) {
    return PyUnicode_Check(mode.ptr()) &&
           (core::py::contains(mode, core::py::text("w")) || core::py::contains(mode, core::py::text("x")));
}

// A name that starts with the home marker is opened in the user's home even
// when it reached `logfile` through a join with an unexpanded `logdir`.
//
// A file that the open created or emptied is written at its end from then
// on: a consolidating child appends its log to the same file through a
// descriptor of its own, and the records that follow must land after the
// child's text, not over it. While nobody else appends, the end is where the
// handler would have written anyway.
nb::object open_logfile(nb::handle self) {
    nb::object logfile = self.attr("logfile");
    nb::object name = core::py::truthy(logfile) ? os_path().attr("expanduser")(logfile) : os_mod().attr("devnull");
    nb::object mode = self.attr("mode");
    if (!starts_empty(mode)) return open_file(name, mode, self.attr("encoding"));
    return core::py::import_attr("builtins", "open")(name, mode, nb::arg("encoding") = self.attr("encoding"),
                                                     nb::arg("opener") = appending_opener.get());
}

// The new file is opened before the old one is let go: when the open fails,
// the handler keeps writing to its old file and the error reaches the caller.
nb::object change_file(nb::handle self, nb::handle logfile) {
    return locked(self, [&] {
        if (core::py::truthy(self.attr("stream"))) self.attr("flush")();
        nb::object path = os_path();
        nb::object old_logfile = self.attr("logfile"), old_logdir = self.attr("logdir");
        if (!core::py::truthy(logfile)) {
            nb::setattr(self, "logfile", core::py::text(""));
        } else if (core::py::truthy(path.attr("isabs")(logfile))) {
            nb::setattr(self, "logfile", path.attr("abspath")(path.attr("expanduser")(logfile)));
            nb::setattr(self, "logdir", path.attr("dirname")(logfile));
        } else {
            nb::setattr(self, "logfile", path.attr("join")(old_logdir, logfile));
        }
        nb::object stream;
        try {
            stream = self.attr("_open")();
        } catch (nb::python_error&) {
            nb::setattr(self, "logfile", old_logfile);
            nb::setattr(self, "logdir", old_logdir);
            throw;
        }
        nb::object old_stream = self.attr("stream");
        nb::setattr(self, "stream", stream);
        note_opened(self);
        self.attr("history").attr("append")(logfile);
        self.attr("set_name")(task_name(self.attr("logfile")));
        if (core::py::truthy(old_stream) && nb::hasattr(old_stream, "close")) old_stream.attr("close")();
    });
}

nb::object close(nb::handle self) {
    return locked(self, [&] {
        nb::object stream = self.attr("stream");
        if (core::py::truthy(stream)) {
            if (nb::hasattr(stream, "flush")) stream.attr("flush")();
            if (nb::hasattr(stream, "close")) stream.attr("close")();
            nb::setattr(self, "stream", nb::none());
        }
        core::super(TaskLogHandler_cls, self).attr("close")();
    });
}

// Copies `source` (an open file) into `target` and closes `source` whatever happens.
void copy_and_close(nb::handle source, nb::handle target) {
    try {
        core::py::global(state().module, "shutil").attr("copyfileobj")(source, target);
    } catch (...) {
        core::py::rethrow_after([&] {
            PyObject* r = PyObject_CallMethod(source.ptr(), "close", nullptr);
            Py_XDECREF(r);
            if (!r) PyErr_Clear();
        });
    }
    source.attr("close")();
}

nb::object concatenate_log(nb::handle self, nb::handle logfile, nb::handle delete_) {
    return locked(self, [&] {
        nb::object source = core::py::import_attr("builtins", "open")(logfile);
        copy_and_close(source, self.attr("stream"));
        if (core::py::truthy(delete_)) os_mod().attr("remove")(logfile);
    });
}

// ---------------------------------------------------------------------------
// Forked children

// The registry entry whose value is this very handler, or an invalid object.
nb::object registry_key_of(nb::handle self) {
    nb::object registry = mp_util().attr("_afterfork_registry");
    for (nb::handle item : nb::list(registry.attr("items")())) {
        if (nb::handle(nb::tuple(nb::borrow(item))[1]).ptr() == self.ptr()) return nb::tuple(nb::borrow(item))[0];
    }
    return nb::object();
}

nb::object fork_registered(nb::handle self) {
    return nb::bool_(registry_key_of(self).is_valid());
}

nb::object enable_forked(nb::handle self, nb::handle consolidate) {
    if (!core::py::truthy(self.attr("forkRegistered"))) {
        nb::handle cls = (PyObject*)Py_TYPE(self.ptr());
        mp_util().attr("register_after_fork")(self, cls.attr("forked"));
        logger().attr("debug")("Enabled forked tasklog generation");
    } else {
        logger().attr("debug")("Forked tasklog generation is already enabled");
    }
    nb::setattr(self, "_consolidate_forked_logs", consolidate);
    return nb::none();
}

nb::object disable_forked(nb::handle self) {
    nb::object key = registry_key_of(self);
    if (key.is_valid()) {
        nb::object registry = mp_util().attr("_afterfork_registry");
        if (PyObject_DelItem(registry.ptr(), key.ptr()) < 0) core::py::raise_current();
        logger().attr("debug")("Disabled forked tasklog generation");
    } else {
        logger().attr("debug")("Forked tasklog generation was not enabled.");
    }
    return nb::none();
}

nb::object forked(nb::handle instance) {
    nb::object parent_logfile = instance.attr("logfile");
    if (!core::py::truthy(parent_logfile)) return nb::none();
    nb::object os = os_mod();
    nb::object pid = os.attr("getpid")();
    nb::object name = instance.attr("_on_fork_logfile");
    if (!core::py::truthy(name)) {
        name = instance.attr("forked_log_pattern")
                   .attr("format")(nb::arg("parent") = parent_logfile, nb::arg("pid") = pid);
        // Absolute, so that changeFile does not join a relative parent name to
        // the log directory a second time: the child's log sits next to the parent's.
        name = os.attr("path").attr("abspath")(name);
    }
    bool consolidate = core::py::truthy(instance.attr("_consolidate_forked_logs"));
    if (!consolidate)
        logger().attr("info")(core::py::text("Forked process {} started, log: {}").format(pid, core::py::str(name)));
    instance.attr("changeFile")(name);
    nb::setattr(instance, "_on_fork_logfile", nb::none());
    if (consolidate) {
        PyObject* text = PyNumber_Remainder(core::py::text(">>>> Begin child log %s").ptr(), name.ptr());
        if (!text) core::py::raise_current();
        logger().attr("info")(nb::steal(text));
        mp_util().attr("Finalize")(instance, instance.attr("forked_finalizer"),
                                   nb::arg("args") = nb::make_tuple(parent_logfile), nb::arg("exitpriority") = -9999);
    }
    return nb::none();
}

void tell_reporter(nb::handle self, nb::handle logfile, nb::handle parent_logfile, nb::handle size) {
    nb::object modules = core::py::global(state().module, "sys").attr("modules");
    if (!core::py::truthy(modules.attr("__contains__")("vyrex.runzel"))) return;
    nb::object client = modules["vyrex.runzel"].attr("runtime").attr("reporter").attr("client");
    try {
        client.attr("update_logfile_data")(nb::arg("logfile") = logfile, nb::arg("parent_logfile") = parent_logfile,
                                           nb::arg("parent_logfile_size") = size);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object base = os_path().attr("basename")(logfile);
        logger().attr("debug")(
            core::py::text("Could not update the logs for {} because of {}").format(base, core::py::str(e.value())));
    }
    (void)self;
}

nb::object forked_finalizer(nb::handle self, nb::handle parent_logfile, nb::handle delete_) {
    PyObject* text = PyNumber_Remainder(core::py::text("<<<< End child log %s").ptr(), self.attr("logfile").ptr());
    if (!text) core::py::raise_current();
    logger().attr("info")(nb::steal(text));
    return locked(self, [&] {
        self.attr("close")();
        nb::object logfile = self.attr("logfile");
        nb::object size = os_path().attr("getsize")(parent_logfile);
        nb::object open = core::py::import_attr("builtins", "open");
        nb::object source = open(logfile, "rb");
        nb::object target;
        try {
            target = open(parent_logfile, "ab");
        } catch (...) {
            core::py::rethrow_after([&] { source.attr("close")(); });
        }
        try {
            copy_and_close(source, target);
        } catch (...) {
            core::py::rethrow_after([&] { target.attr("close")(); });
        }
        target.attr("close")();
        if (core::py::truthy(delete_)) {
            tell_reporter(self, logfile, parent_logfile, size);
            os_mod().attr("remove")(logfile);
        }
    });
}

// The block of next_fork_logfile: the name and consolidation setting for the
// children started inside it, restored however the block ends.
nb::object block_enter(nb::handle block) {
    nb::object handler = block.attr("handler");
    nb::object current = handler.attr("_consolidate_forked_logs");
    nb::setattr(block, "current_consolidate_opt", current);
    nb::object consolidate = block.attr("consolidate");
    nb::object effective = core::py::truthy(consolidate) ? consolidate : current;
    nb::object registered = handler.attr("forkRegistered");
    nb::setattr(block, "registered", registered);
    if (!core::py::truthy(registered)) handler.attr("enableForked")();
    nb::setattr(handler, "_on_fork_logfile", block.attr("logfile"));
    nb::setattr(handler, "_consolidate_forked_logs", effective);
    return nb::none();
}

nb::object block_exit(nb::handle block, nb::handle, nb::handle, nb::handle) {
    nb::object handler = block.attr("handler");
    nb::setattr(handler, "_on_fork_logfile", nb::none());
    nb::setattr(handler, "_consolidate_forked_logs", block.attr("current_consolidate_opt"));
    if (!core::py::truthy(block.attr("registered"))) handler.attr("disableForked")();
    return nb::bool_(false);
}

void define_fork_block() {
    core::ClassBuilder b(state().module, "_ForkLogfileBlock");
    b.def("__init__", "self, handler, logfile, consolidate",
          [](nb::handle self, nb::handle handler, nb::handle logfile, nb::handle consolidate) {
              nb::setattr(self, "handler", handler);
              nb::setattr(self, "logfile", logfile);
              nb::setattr(self, "consolidate", consolidate);
          });
    b.def("__enter__", "self", block_enter);
    b.def("__exit__", "self, exc_type, exc_value, traceback", block_exit);
    ForkLogfileBlock_cls = b.finish();
    // An implementation detail of TaskLogHandler, not a name of the module.
    nb::delattr(state().module, "_ForkLogfileBlock");
}

// ---------------------------------------------------------------------------
// Forks while other threads log
//
// The process may fork while another thread is inside a handler: holding its
// lock and, below it, the lock of the stream's buffer, perhaps blocked in a
// write to a full pipe or a slow disk. Nothing is taken before the fork, so the
// fork never waits for that thread and never meets the lock orders that
// logging allows elsewhere (the module lock before a handler's in a
// reconfiguration, one handler's before another's in a formatter that logs).
// In the child the logging library renews every handler's lock, these
// included. What remains is the stream: the thread that held its buffer lock
// does not exist in the child, so any write, flush or close of the inherited
// stream would wait for ever, and its buffer holds bytes that the parent
// writes itself. So the child gives each handler a stream of its own on the
// same open file and leaves the inherited one alone.

// Streams inherited at a fork, kept for the rest of the child's life. Letting
// one go would close it, and closing flushes through the buffer lock that a
// thread of the parent may hold: the child would hang, at its exit at the
// latest, or write bytes that belong to the parent.
core::Kept inherited_streams;

// The settings a text stream exposes, to give a stream made in its place.
struct TextSettings {
    nb::object mode, encoding, errors, line_buffering, write_through;
};

// The stream's file object below its buffer and its settings; false when it
// is closed, not a text stream over a file of the operating system (a stream
// in memory, say, which the child may go on using) or over a file object that
// does not own its descriptor. That one is the program's (the standard
// output a subclass's _open() falls back to, say): a stream made on it would
// write ahead of the program's own text still buffered above it, and closing
// the handler would close the program's file object, whose buffered text is
// then lost.
bool file_below(nb::handle stream, nb::object& raw, TextSettings& settings) {
    try {
        if (core::py::truthy(stream.attr("closed"))) return false;
        nb::object buffer = stream.attr("buffer");
        raw = buffer.attr("raw");
        raw.attr("fileno")();
        if (!core::py::truthy(nb::getattr(raw, "closefd", nb::bool_(true)))) return false;
        settings.mode = nb::getattr(stream, "mode", nb::none());
        settings.encoding = stream.attr("encoding");
        settings.errors = stream.attr("errors");
        settings.line_buffering = stream.attr("line_buffering");
        settings.write_through = stream.attr("write_through");
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OSError)) return false;
        throw;
    }
}

// A text stream on `raw`, the file object below the inherited stream, with a
// buffer of its own and the inherited stream's settings. No descriptor is
// needed, so this works in a child that has none left, and none of the
// handler's code runs: a subclass's _open() may write to its file, log, or
// derive other names from `logfile`, none of which belongs in a child. Lines
// end as with open()'s default: a text stream does not expose how it
// translates them.
nb::object rewrapped(nb::handle buffer_type, nb::handle raw, const TextSettings& settings) {
    nb::object text = core::py::import_attr("io", "TextIOWrapper")(
        buffer_type(raw), nb::arg("encoding") = settings.encoding, nb::arg("errors") = settings.errors,
        nb::arg("line_buffering") = settings.line_buffering, nb::arg("write_through") = settings.write_through);
    if (!settings.mode.is_none()) nb::setattr(text, "mode", settings.mode);
    return text;
}

// A stream in place of the inherited `stream`, on the same open file (so the
// same position and append mode) and with an empty buffer; invalid when
// `stream` is closed or no text stream over a file that it owns.
nb::object same_file_anew(nb::handle stream) {
    nb::object raw;
    TextSettings settings;
    if (!file_below(stream, raw, settings)) return nb::object();
    nb::object buffer_type = nb::borrow((PyObject*)Py_TYPE(stream.attr("buffer").ptr()));
    try {
        return rewrapped(buffer_type, raw, settings);
    } catch (nb::python_error& e) {
        // A buffer of a class that cannot be made this way: the stream is
        // left as the caller's, as any stream of a kind unknown here.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OSError)) return nb::object();
        throw;
    }
}

void after_fork_in_child() {
    nb::object items = nb::list(opened_streams.get().attr("items")());
    for (nb::handle item : items) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        nb::handle handler = pair[0];
        try {
            nb::object stream = pair[1]();
            if (stream.is_none() || nb::getattr(handler, "stream", nb::none()).ptr() != stream.ptr()) continue;
            nb::object fresh = same_file_anew(stream);
            if (!fresh.is_valid()) continue;
            inherited_streams.get().attr("append")(stream);
            nb::setattr(handler, "stream", fresh);
            note_opened(handler);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(handler);
        }
    }
}

void make_appending_opener() {
    nb::object os = core::py::import("os");
    nb::object os_open = os.attr("open"), append = os.attr("O_APPEND");
    appending_opener =
        core::function({"_appending", "path, flags"}, [os_open, append](nb::handle path, nb::handle flags) {
            return os_open(path, core::py::check(PyNumber_Or(flags.ptr(), append.ptr())), 0666);
        });
}

void register_fork_hook() {
    opened_streams = core::py::import_attr("weakref", "WeakKeyDictionary")();
    inherited_streams = core::py::new_list();
    nb::object register_at_fork = nb::getattr(core::py::import("os"), "register_at_fork", nb::none());
    if (register_at_fork.is_none()) return;  // a platform without fork
    register_at_fork(nb::arg("after_in_child") = core::function({"after_fork_in_child", ""}, after_fork_in_child));
}

}  // namespace

// The handler was closed, at the latest by the logging package's shutdown at
// exit, and a record still reaches it: daemon threads keep logging while the
// interpreter exits. As with the standard library's file handler, the file
// is opened again when that cannot harm what it holds (an appending mode);
// otherwise the record is dropped. Reporting each record instead would flood
// the standard error at every exit, and a thread stopped while it holds the
// standard error's lock aborts the interpreter.
bool reopen_closed(nb::handle handler) {
    if (!core::py::truthy(nb::getattr(handler, "_closed", nb::bool_(false)))) return true;
    nb::object mode = handler.attr("mode");
    if (!PyUnicode_Check(mode.ptr()) || !core::py::contains(mode, core::py::text("a"))) return false;
    nb::setattr(handler, "stream", handler.attr("_open")());
    note_opened(handler);
    return true;
}

void define_tasklog_handler() {
    make_appending_opener();
    register_fork_hook();
    define_fork_block();
    core::ClassBuilder b(state().module, "TaskLogHandler", {core::py::import_attr("logging", "StreamHandler")},
                         "The task-log handler of a job. Colour is off by default: coloured output would "
                         "confuse the legacy results-analysis tool Velta.");
    b.def("__init__", "self, logfile, mode='a', encoding=None, coloured=False", init);
    b.property(
        "coloured", [](nb::handle self) -> nb::object { return nb::getattr(self, "_coloured", nb::none()); },
        set_coloured);
    b.def("changeFile", "self, logfile", change_file);
    b.def("_open", "self", open_logfile);
    b.def("close", "self", close);
    b.def("concatenateLog", "self, logfile, delete=True", concatenate_log);
    b.def("handle", "self, record", [](nb::handle self, nb::handle record) { return handle_record(self, record); });
    b.def("emit", "self, record", [](nb::handle self, nb::handle record) { stream_emit(self, record); });
    b.def("enableForked", "self, consolidate=False", enable_forked);
    b.def("disableForked", "self", disable_forked);
    b.property("forkRegistered", fork_registered);
    b.def("next_fork_logfile", "self, logfile, consolidate=None",
          [](nb::handle self, nb::handle logfile, nb::handle consolidate) -> nb::object {
              return nb::handle(ForkLogfileBlock_cls)(self, logfile, consolidate);
          });
    b.def("consolidate_next_forked_logfile", "self", [](nb::handle self) -> nb::object {
        return self.attr("next_fork_logfile")(nb::arg("logfile") = nb::none(), nb::arg("consolidate") = true);
    });
    b.def_static("forked", "instance", forked);
    b.def("forked_finalizer", "self, parent_logfile, delete=True", forked_finalizer);
    // The record path reads these straight from the handler's dict.
    b.relies_on(
        {"lock", "stream", "formatter", "terminator", "filters", "filter", "format", "flush", "acquire", "release"});
    nb::object cls = b.finish();
    state().tasklog_emit = nb::object(cls.attr("__dict__")["emit"]);
    TaskLogHandler_cls = cls;
    state().TaskLogHandler = TaskLogHandler_cls.get();
}

}  // namespace vyrex::norik
