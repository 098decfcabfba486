// vyrex.log.commands.archive: access to job archives and run-info directories
// for the log viewer.
#include "log/commands/archive/archive.hpp"

namespace vyrex::archive {

core::Kept module;

namespace {

void import_into_module(nb::module_& m) {
    for (const char* name : {"os", "json", "logging", "pathlib", "zipfile", "tempfile", "mimetypes",
                             "select", "asyncio", "aiofiles", "codecs", "io", "locale"})
        m.attr(name) = core::import(name);
    m.attr("partial") = core::import_attr("functools", "partial");
    nb::object subprocess = core::import("subprocess");
    m.attr("Popen") = subprocess.attr("Popen");
    m.attr("PIPE") = subprocess.attr("PIPE");
    nb::object fcntl = core::import("fcntl");
    m.attr("fcntl") = fcntl.attr("fcntl");
    m.attr("F_GETFL") = fcntl.attr("F_GETFL");
    m.attr("F_SETFL") = fcntl.attr("F_SETFL");

    nb::object parser = core::import("vyrex.log.commands.parser");
    m.attr("FILE2PARSER") = parser.attr("FILE2PARSER");
    m.attr("BaseResultsParser") = parser.attr("BaseResultsParser");
    nb::object settings = core::import("vyrex.log.commands.settings");
    m.attr("CACHED_RESULT_FILE") = settings.attr("CACHED_RESULT_FILE");
    m.attr("VYREX_HEALTH_FILE") = settings.attr("VYREX_HEALTH_FILE");
}

void define_constants(nb::module_& m) {
    m.attr("logger") = core::logger("vyrex.log.commands.archive");
    m.attr("TEMP_DIR_PREFIX") = "vyrex.logviewer.";
    m.attr("PARSING_FLAG") = ".parsing";
    m.attr("ARCHIVE_FILE") = ".archives";
    nb::list ignore;
    for (const char* pattern : {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"})
        ignore.append(pattern);
    m.attr("IGNORE_FILES") = ignore;
    // Live-tail text reaches the browser unchanged: one pair, newline for newline.
    m.attr("ESCAPE_STD") = nb::make_tuple(nb::make_tuple("\n", "\n"));
}

}  // namespace

}  // namespace vyrex::archive

NB_MODULE(archive, m) {
    using namespace vyrex::archive;
    module = m;
    core::set_doc(m, "Job archives and run-info directories for the log viewer: FileHandler (listing and paged "
                     "reading of a directory), Archive (a results zip unpacked on demand and parsed by its "
                     "reader) and RunInfoFileHandler (the live tail of a running job).");
    import_into_module(m);
    define_constants(m);
    define_file_flag();
    define_file_handler();
    define_archive();
    define_run_info_file_handler();
}
