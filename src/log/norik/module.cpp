// Module set-up: names, constants and classes in the order the module defines
// them, then the two process-wide handlers it owns and the exit hook that
// closes them. Building the handlers builds formatters, which installs the
// module's record class as the process-wide record factory.
#include "core/module.hpp"
#include "log/norik/names.hpp"
#include "log/norik/norik.hpp"

namespace vyrex::norik {

namespace {

// The record path reads several of these back from the module at call time, such as socket and
// threading in record.cpp, so rebinding the module attribute changes what later records use.
void import_names(nb::module_& m) {
    for (const char* name : {"os", "sys", "atexit", "socket", "shutil", "logging", "threading", "contextlib"})
        m.attr(name) = core::py::import(name);
    // Importing the submodule loads multiprocessing.util and binds it on the package, so the
    // package object stored next already has its util attribute.
    core::py::import("multiprocessing.util");
    m.attr("multiprocessing") = core::py::import("multiprocessing");
    m.attr("count") = core::py::import_attr("itertools", "count");
    m.attr("defaultdict") = core::py::import_attr("collections", "defaultdict");
    m.attr("AttrDict") = core::py::import_attr("vyrex.datastructures", "AttrDict");
    m.attr("get_time") = core::py::import_attr("vyrex.utils.utils", "get_time");
    m.attr("ColouredLogLevelFormatter") = core::py::import_attr("vyrex.log.colour", "ColouredLogLevelFormatter");
}

// Keeps the objects found at import so that hot paths can compare by identity: hostname(), for
// example, makes its own system call only while socket.gethostname is still the object kept here,
// and calls whatever replaced it otherwise.
void remember_library_objects() {
    State& s = state();
    nb::object logging = core::py::import("logging");
    // Taken from the class, so it is a plain function and not a bound method: init_record has to
    // pass the record itself as the first argument.
    s.LogRecord_init = nb::object(logging.attr("LogRecord").attr("__init__"));
    s.LogRecord_getMessage = nb::object(logging.attr("LogRecord").attr("getMessage"));
    s.Filterer_filter = nb::object(logging.attr("Filterer").attr("filter"));
    s.Handler_handle = nb::object(logging.attr("Handler").attr("handle"));
    s.Handler_acquire = nb::object(logging.attr("Handler").attr("acquire"));
    s.Handler_release = nb::object(logging.attr("Handler").attr("release"));
    s.Formatter_formatMessage = nb::object(logging.attr("Formatter").attr("formatMessage"));
    s.Formatter_usesTime = nb::object(logging.attr("Formatter").attr("usesTime"));
    s.Formatter_formatTime = nb::object(logging.attr("Formatter").attr("formatTime"));
    s.Handler_format = nb::object(logging.attr("Handler").attr("format"));
    s.StreamHandler_flush = nb::object(logging.attr("StreamHandler").attr("flush"));
    s.PercentStyle = nb::object(logging.attr("PercentStyle"));
    s.socket_gethostname = nb::object(core::py::import_attr("socket", "gethostname"));
    s.threading_active_count = nb::object(core::py::import_attr("threading", "active_count"));
    s.colourizing_formatMessage =
        nb::object(core::py::import_attr("vyrex.log.colour", "ColourizingFormatter").attr("formatMessage"));
}

// The position in the list is the severity, so EMERGENCY gives 0, WARNING 4 and DEBUG 7.
// severity_of falls back to the INFO entry, 6, for a level name that is not a key here.
nb::dict severity_map() {
    nb::dict map = core::py::new_dict();
    const char* names[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    // The bound has to match the length of the names array.
    for (int i = 0; i < 8; ++i) map[names[i]] = i;
    return map;
}

// Reads managed_handlers and sys from the module when it runs, so it closes the handlers that are
// registered at exit, not those present at import.
nb::object close_managed_handlers() {
    nb::object module = nb::borrow(state().module);
    nb::object sys = core::py::global(module, "sys");
    for (nb::handle handler : core::py::global(module, "managed_handlers").attr("values")()) {
        nb::object stream = handler.attr("stream");
        // Handlers on the current standard streams are left open, because code that runs later in
        // the shutdown may still write there.
        if (stream.equal(sys.attr("stdout")) || stream.equal(sys.attr("stderr"))) continue;
        try {
            handler.attr("close")();
        } catch (nb::python_error& e) {
            // An ordinary error from one close() is dropped so that the remaining handlers still
            // get closed; KeyboardInterrupt and SystemExit do not derive from Exception and go on
            // to the caller.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return nb::none();
}

}  // namespace

}  // namespace vyrex::norik

VYREX_MODULE(norik, m) {
    core::set_doc(m,
                  "Log records and handlers of the framework: the record class, the line formats, the screen and "
                  "task-log handlers and the process-wide handlers they feed.");
    using namespace vyrex::norik;
    // The class builders take the module from the state and define_record reads names(), so both
    // have to be set before any define call.
    state().module = m;
    vyrex::norik::names.make();
    import_names(m);
    remember_library_objects();

    nb::list all = core::py::new_list();
    for (const char* name : {"ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler", "TaskLogFormatter",
                             "TaskLogHandler", "managed_handlers"})
        all.append(name);
    m.attr("__all__") = all;
    m.attr("logger") = core::py::logger("vyrex.log.norik");
    m.attr("NORIK_MSG_SEV_MAP") = severity_map();
    // A process id without an entry gets a fresh count(), so its records are numbered 0, 1, 2 and
    // so on; a forked child has another id and therefore its own numbering.
    m.attr("LOG_SEQUENCE_COUNTER") = m.attr("defaultdict")(m.attr("count"));

    define_record_classes();
    define_formatters();
    define_screen_handler();
    define_tasklog_handler();

    // Once the record factory is installed, any log call in the process may build a record here,
    // so the counter, the severity map and the imported modules must already be in place.
    nb::object tasklog = m.attr("TaskLogHandler")(nb::none());
    nb::object screen = m.attr("ScreenHandler")();
    m.attr("managed_handlers") = m.attr("AttrDict")(nb::arg("tasklog") = tasklog, nb::arg("screen") = screen);
    nb::object hook = core::def(m, "closeManagedHandlers", "", close_managed_handlers);
    // atexit runs hooks in reverse order of registration, so this one runs before those that
    // logging and multiprocessing.util registered when they were imported above.
    m.attr("atexit").attr("register")(hook);
}
