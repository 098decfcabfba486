// The results section model: the base of every results reader, the view of
// one section of a task log, and the device executions found in it.
#include "module.hpp"

namespace vyrex::base_reader {

nb::handle module;

namespace {

Names* interned = nullptr;

nb::object intern(const char* text) { return nb::steal(PyUnicode_InternFromString(text)); }

void make_names() {
    interned = new Names{
        intern("archive"), intern("data"), intern("results"), intern("meta"), intern("get"),
        intern("log_start"), intern("log_size"), intern("log_file"), intern("logfile"), intern("host"),
        intern("id"), intern("dir"), intern("section_id"), intern("result_format"), intern("robot"),
        intern("light_logviewer_url"), intern("file_content"), intern("count"), intern("execute_type"),
        intern("title"), intern("ADVERTISED_URL"),
    };
}

void import_into_module(const char* name, const char* from, const char* attr = nullptr) {
    nb::object value = attr ? core::import_attr(from, attr) : core::import(from);
    nb::setattr(module, name, value);
}

// The results service's address, when its settings are installed.
nb::object advertised_url() {
    try {
        return core::import_attr("vosk.results.settings", "ADVERTISED_URL");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("");
    }
}

}  // namespace

const Names& names() { return *interned; }

nb::object get_item(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) core::raise_current();
        return nb::borrow(fallback);
    }
    return mapping.attr(names().get)(key, fallback);
}

nb::object job_information(nb::handle archive) {
    nb::object mapping = archive.attr(names().results).attr(names().results);
    nb::object meta = get_item(mapping, names().meta, nb::dict());
    return meta;
}

bool is_robot_results(nb::handle meta) {
    nb::object format = get_item(meta, names().result_format, nb::none());
    int equal = PyObject_RichCompareBool(format.ptr(), names().robot.ptr(), Py_EQ);
    if (equal < 0) core::raise_current();
    return equal == 1;
}

void raise_no_logfile(nb::handle view) {
    nb::object record = view.attr(names().data);
    nb::object id = get_item(record, names().id, nb::none());
    core::raise(PyExc_Exception, "Section " + nb::cast<std::string>(nb::str(id)) + " doesn't have a logfile.");
}

nb::object concat(nb::handle text, const char* suffix) {
    nb::object joined = nb::steal(PyNumber_Add(text.ptr(), nb::str(suffix).ptr()));
    if (!joined.is_valid()) core::raise_current();
    return joined;
}

bool escapes_archive(nb::handle archive, nb::handle logfile) {
    // The directory itself is no log.
    return !core::resolves_inside(logfile, archive.attr(names().dir), core::DirItself::outside);
}

}  // namespace vyrex::base_reader

NB_MODULE(_base_reader_core, m) {
    using namespace vyrex::base_reader;
    module = m;
    make_names();

    import_into_module("re", "re");
    import_into_module("uuid", "uuid");
    import_into_module("asyncio", "asyncio");
    import_into_module("logging", "logging");
    import_into_module("ThreadPoolExecutor", "concurrent.futures", "ThreadPoolExecutor");
    import_into_module("UserDict", "collections", "UserDict");
    import_into_module("partial", "functools", "partial");
    // Required: the module does not load without it.
    import_into_module("aiofiles", "aiofiles");

    nb::setattr(m, "ADVERTISED_URL", advertised_url());
    nb::setattr(m, "logger", core::logger(kModuleName));

    define_base_results_parser();
    define_pattern();
    define_log_section();
    define_log_execute();
}
