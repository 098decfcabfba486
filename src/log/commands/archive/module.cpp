// vyrex.log.commands.archive: access to job archives and run-info directories
// for the log viewer.
#include "log/commands/archive/archive.hpp"

namespace vyrex::archive {

core::Kept module;

namespace {

// Helpers look these names up on the module when they run, as `path_text` does with `os`, so a
// name dropped here fails at its first use, not at load.
void import_into_module(nb::module_& m) {
    core::import_modules(m, {"os", "json", "logging", "pathlib", "zipfile", "tempfile", "mimetypes", "select", "shutil",
                             "asyncio", "aiofiles", "codecs", "io", "locale"});
    core::import_from(m, "functools", {"partial"});
    core::import_from(m, "subprocess", {"Popen", "PIPE"});
    core::import_from(m, "fcntl", {"fcntl", "F_GETFL", "F_SETFL"});
    core::import_from(m, "vyrex.log.commands.parser", {"FILE2PARSER", "BaseResultsParser"});
    core::import_from(m, "vyrex.log.commands.settings", {"CACHED_RESULT_FILE", "VYREX_HEALTH_FILE"});
}

void define_constants(nb::module_& m) {
    m.attr("logger") = core::py::logger("vyrex.log.commands.archive");
    m.attr("TEMP_DIR_PREFIX") = "vyrex.logviewer.";
    m.attr("PARSING_FLAG") = ".parsing";
    m.attr("ARCHIVE_FILE") = ".archives";
    nb::list ignore = core::py::new_list();
    // `ignored` tries each pattern with `path.match`. A skipped entry still uses up its index in
    // `listdir`: if `__pycache__` sorts first at depth 0, the next record's id is "0-1".
    for (const char* pattern : {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"})
        ignore.append(pattern);
    m.attr("IGNORE_FILES") = ignore;
    // Live-tail text reaches the browser unchanged: one pair, newline for newline.
    m.attr("ESCAPE_STD") = nb::make_tuple(nb::make_tuple("\n", "\n"));
}

}  // namespace

}  // namespace vyrex::archive

VYREX_MODULE(archive, m) {
    using namespace vyrex::archive;
    // Comes first because the class definitions below read the module through this variable.
    module = m;
    core::set_doc(m,
                  "Job archives and run-info directories for the log viewer: FileHandler (listing and paged "
                  "reading of a directory), Archive (a results zip unpacked on demand and parsed by its "
                  "reader) and RunInfoFileHandler (the live tail of a running job).");
    import_into_module(m);
    define_constants(m);
    define_file_flag();
    define_file_handler();
    define_archive();
    // Must follow `define_file_handler`: `FileHandler` is looked up on the module here to serve as
    // the base class.
    define_run_info_file_handler();
    // Comes last so that a definition that throws leaves no fork handlers behind; `pthread_atfork`
    // has no call to undo it.
    register_reaper_hooks();
}
