// Interpreter warnings into the log: deprecation warnings of the framework's
// own modules are always shown, and the warnings display hook writes each
// warning as one WARNING record of the logger "warnings" instead of printing
// it on the standard error stream.
#include "core/module.hpp"
#include "core/pyclass.hpp"

namespace vyrex::warnings {
namespace {

core::Kept module;

nb::object std_warnings() {
    return core::py::global(module, "warnings");
}

void enable_deprecation_warnings(nb::handle module_pattern) {
    nb::object warnings = std_warnings();
    warnings.attr("filterwarnings")("always", nb::arg("category") = nb::handle(PyExc_DeprecationWarning),
                                    nb::arg("module") = module_pattern);
    // Keep the first of equal entries, in their order.
    nb::list unique = core::py::new_list();
    for (nb::handle entry : warnings.attr("filters")) {
        int found = PySequence_Contains(unique.ptr(), entry.ptr());
        if (found < 0) core::py::raise_current();
        if (!found) unique.append(entry);
    }
    warnings.attr("filters") = unique;
}

void enable_warnings_to_log() {
    nb::object warnings = std_warnings();
    warnings.attr("_oldshowwarning") = warnings.attr("showwarning");
    warnings.attr("showwarning") = core::py::global(module, "log_warning");
}

void log_warning(nb::handle message, nb::handle category, nb::handle filename, nb::handle lineno, nb::handle file,
                 nb::object line) {
    nb::str text =
        core::py::text("{}:{}:\n{}: {}\n")
            .format(core::py::str(filename), core::py::str(lineno), category.attr("__name__"), core::py::str(message));
    if (line.is_none()) line = core::py::global(module, "linecache").attr("getline")(filename, lineno);
    if (core::py::truthy(line)) text = core::py::text("{}  {}\n").format(text, line.attr("strip")());
    core::py::global(module, "logger").attr("warning")(text);
    if (!file.is_none()) {
        try {
            file.attr("write")(text);
        } catch (nb::python_error& e) {
            // The record is already in the log; a closed or broken stream is not the caller's fault.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace
}  // namespace vyrex::warnings

VYREX_MODULE(warnings, m) {
    using namespace vyrex::warnings;
    module = m;
    core::set_doc(m,
                  "Interpreter warnings into the log: always show the framework's deprecation warnings and "
                  "write every warning as a WARNING record of the logger \"warnings\".");
    core::import_modules(m, {"logging", "warnings", "linecache", "collections"});
    nb::list all = core::py::new_list();
    all.append("enable_deprecation_warnings");
    all.append("enable_warnings_to_log");
    m.attr("__all__") = all;
    m.attr("logger") = core::py::logger("warnings");
    core::def(m, "enable_deprecation_warnings", "module='vyrex\\\\..*|__main__'", enable_deprecation_warnings);
    core::def(m, "enable_warnings_to_log", "", enable_warnings_to_log);
    core::def(m, "log_warning", "message, category, filename, lineno, file=None, line=None", log_warning);
}
