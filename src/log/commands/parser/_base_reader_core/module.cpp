// The results section model: the base of every results reader, the view of
// one section of a task log, and the device executions found in it.
#include "core/module.hpp"
#include "core/py.hpp"
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

namespace vyrex::base_reader {

// Class definitions and methods look up Python globals through this object, so it is assigned
// before any of them run.
core::Kept module;

namespace {

// The results service's address, when its settings are installed.
nb::object advertised_url() {
    try {
        return core::py::import_attr("vosk.results.settings", "ADVERTISED_URL");
    } catch (nb::python_error& e) {
        // An ordinary failure of the import, not just a missing package, gives an empty text;
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return core::py::text("");
    }
}

}  // namespace

nb::object get_item(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // Exact dicts only: a subclass may override get, so it goes through the method call below.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        // A null result means either a missing key or a failed lookup, such as an unhashable key;
        // only the missing key may give the fallback.
        if (PyErr_Occurred()) core::py::raise_current();
        return nb::borrow(fallback);
    }
    return mapping.attr(names().get)(key, fallback);
}

nb::object job_information(nb::handle archive) {
    nb::object mapping = archive.attr(names().results).attr(names().results);
    // Without a meta entry the caller gets a fresh empty dict, in which is_robot_results finds no
    // format and answers false.
    nb::object meta = get_item(mapping, names().meta, core::py::new_dict());
    return meta;
}

bool is_robot_results(nb::handle meta) {
    nb::object format = get_item(meta, names().result_format, nb::none());
    return core::py::equal(format, names().robot);
}

void raise_no_logfile(nb::handle view) {
    nb::object record = view.attr(names().data);
    // A record without an id still gets its message, with None in place of the id.
    nb::object id = get_item(record, names().id, nb::none());
    core::py::raise(PyExc_Exception, "Section " + nb::cast<std::string>(nb::str(id)) + " doesn't have a logfile.");
}

nb::dict read_options(nb::handle errors) {
    nb::dict options = core::py::new_dict();
    // The handler is compared in the form codec_errors gives it, but passed on as the caller wrote
    // it.
    if (core::py::codec_errors(errors) != "strict") options["errors"] = errors;
    return options;
}

nb::object concat(nb::handle text, const char* suffix) {
    nb::object joined = nb::steal(PyNumber_Add(text.ptr(), core::py::text(suffix).ptr()));
    if (!joined.is_valid()) core::py::raise_current();
    return joined;
}

bool escapes_archive(nb::handle archive, nb::handle logfile) {
    // The directory itself is no log.
    return !core::resolves_inside(logfile, archive.attr(names().dir), core::DirItself::outside);
}

}  // namespace vyrex::base_reader

VYREX_MODULE(_base_reader_core, m) {
    core::set_doc(
        m,
        "The results section model: BaseResultsParser (the base of every results reader), LogSection (one section of a "
        "task log, read by bytes or lines), Pattern and LogExecute (the device executions found in a section).");
    using namespace vyrex::base_reader;
    module = m;
    // The interned names must exist before any helper calls names().
    names.make();

    // The imports become globals of the module that the C++ code fetches by name, as
    // define_pattern does with re, so they precede the definitions.
    core::import_modules(m, {"re", "uuid", "asyncio", "logging"});
    core::import_from(m, "concurrent.futures", {"ThreadPoolExecutor"});
    core::import_from(m, "collections", {"UserDict"});
    core::import_from(m, "functools", {"partial"});
    // Required: the module does not load without it.
    core::import_modules(m, {"aiofiles"});

    nb::setattr(m, "ADVERTISED_URL", advertised_url());
    nb::setattr(m, "logger", core::py::logger(kModuleName));

    define_base_results_parser();
    define_pattern();
    define_log_section();
    define_log_execute();
    // Sets the class that SectionIndexWriter instantiates, so no writer can be built before this
    // has run.
    define_section_index();
}
