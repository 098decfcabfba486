// vyrex.log.commands._liveview_core: LiveViewSIO, the web-application side of
// the live view. Given a running job's run-info directory, it serves the job
// over Socket.IO in the namespace "/liveview": sections as the reporter
// reports them, file lists, tails of the growing logs and the end of the run.
#include "log/commands/_liveview_core/liveview.hpp"

namespace vyrex::liveview {

core::Kept module;

namespace {

void import_into_module(nb::module_& m) {
    core::import_modules(m, {"asyncio", "glob", "logging", "os", "traceback", "socketio"});
    core::import_from(m, "aiohttp", {"web"});
    core::import_from(m, "vyrex.reporter", {"ReportClient", "Explorer"});
    core::import_from(m, "vyrex.log.commands.parser.live", {"SectionHandler"});
    core::import_from(m, "vyrex.log.commands.archive", {"RunInfoFileHandler"});
}

void define_constants(nb::module_& m) {
    m.attr("logger") = core::py::logger("vyrex.log.commands._liveview_core");
    // The end of a run looks for the job's archive this often, pausing in between (seconds).
    m.attr("ARCHIVE_SEARCH_TRIES") = 90;
    m.attr("ARCHIVE_SEARCH_PAUSE") = 1;
    // Pause between two listings of the run-info directory (seconds).
    m.attr("FILES_PERIOD") = 10;
}

void define_live_view() {
    core::ClassBuilder b(module, "LiveViewSIO", {core::py::global(module, "web").attr("Application")},
                         "The live view of a running job: a web application serving its run-info directory over "
                         "Socket.IO in the namespace \"/liveview\".");
    b.def("__init__", "self, runinfo_dir=None, keep_alive=False, *, displayed_url=None, **kwargs", init);
    b.def_async("liveview_tasklog", "self, sid, message", liveview_tasklog);
    b.def_async("unsubscribe_and_disconnect", "self, app", unsubscribe_and_disconnect);
    b.def_async("connect_and_subscribe", "self, app", connect_and_subscribe);
    b.def_async("print_section", "self, section", print_section);
    b.def_async("liveview_section_log", "self, sid, message", liveview_section_log);
    b.def_async("liveview_files", "self, sid, message", liveview_files);
    b.def_async("liveview_readfile", "self, sid, message", liveview_readfile);
    b.def("_start_tailing", "self, sid, name, event_name", start_tailing);
    b.def_async("liveview_stop_tailing", "self, sid, message", liveview_stop_tailing);
    b.def("_check_stop", "self, sid, name, event_name", check_stop);
    b.def_async("get_testsuite_impl", "self", get_testsuite_impl);
    b.def_async("liveview_get_testsuite", "self, sid, message", liveview_get_testsuite);
    b.def_async("liveview", "self, sid, message", liveview);
    b.def_async("disconnect_request", "self, sid", disconnect_request);
    b.def_async("connect", "self, sid, environ", connect);
    b.def("disconnect", "self, sid", disconnect);

    // The web framework discourages subclassing its application with a
    // warning; this class is meant to be one, so building it stays quiet.
    nb::object warnings = core::py::import("warnings");
    nb::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    nb::object cls;
    try {
        warnings.attr("filterwarnings")("ignore",
                                        nb::arg("category") = core::py::import_attr("builtins", "DeprecationWarning"));
        cls = b.finish();
    } catch (...) {
        core::py::rethrow_after([&] { quiet.attr("__exit__")(nb::none(), nb::none(), nb::none()); });
    }
    quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    // The class is not kept beyond its module: through its base it would keep
    // the web framework's module state alive to the end of the process, and
    // with it every application that state caches.
    (void)cls;
}

}  // namespace

}  // namespace vyrex::liveview

VYREX_MODULE(_liveview_core, m) {
    using namespace vyrex::liveview;
    module = m;
    core::set_doc(m,
                  "The live view of a running job: LiveViewSIO serves its sections, files and log tails over "
                  "Socket.IO in the namespace \"/liveview\".");
    import_into_module(m);
    define_constants(m);
    define_live_view();
}
