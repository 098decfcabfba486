// Messages to the browser, debug logging, and the rule that the live view
// opens nothing outside the run-info directory.
#include "log/commands/_liveview_core/liveview.hpp"

#include "core/paths.hpp"

#include <sys/stat.h>

namespace vyrex::liveview {

// Builds and sends the Socket.IO messages, and vets file names for the tail commands. Both senders
// return an awaitable, and nothing goes out until the caller awaits it. The tail commands call
// require_inside before followable, because followable looks at the kind of file and not at where
// it lies.
nb::object emit_to(nb::handle self, nb::handle sid, nb::handle message) {
    return self.attr("sio").attr("emit")("liveview", message, nb::arg("namespace") = kNamespace, nb::arg("room") = sid);
}

nb::object broadcast(nb::handle self, const char* event, nb::handle message) {
    // With no room given, the event reaches every client connected to the namespace.
    return self.attr("sio").attr("emit")(event, message, nb::arg("namespace") = kNamespace);
}

nb::dict message(const char* cmd, nb::handle data) {
    nb::dict m = core::py::new_dict();
    m["cmd"] = cmd;
    m["data"] = data;
    return m;
}

void debug(nb::handle message) {
    core::py::global(module, "logger").attr("debug")(message);
}

void debug_traceback(const nb::python_error& e) {
    nb::handle tb = e.traceback();
    // An exception without a traceback yields a null handle, so Python's None stands in for it.
    nb::object lines = core::py::global(module, "traceback")
                           .attr("format_exception")(e.type(), e.value(), tb.is_valid() ? tb : nb::none());
    debug(core::py::text("").attr("join")(lines));
}

void require_inside(nb::handle self, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        nb::object type_name = nb::handle((PyObject*)Py_TYPE(name.ptr())).attr("__name__");
        core::py::raise(PyExc_TypeError, "File name must be a text, not " + nb::cast<std::string>(type_name));
    }
    // An absolute name such as "/tmp/x" makes join discard the directory, so the check has to run
    // on the joined path.
    nb::object path = core::py::global(module, "os").attr("path").attr("join")(self.attr("runinfo_dir"), name);
    // The directory itself passes, so "." is accepted here; followable then turns it down as no
    // regular file.
    if (core::resolves_inside(path, self.attr("runinfo_dir"), core::DirItself::inside)) return;
    core::py::raise(
        PyExc_PermissionError,
        nb::cast<std::string>(core::py::text("{} is outside the run-info directory").format(nb::repr(name))));
}

bool followable(nb::handle self, nb::handle name) {
    nb::object path = core::py::global(module, "os").attr("path").attr("join")(self.attr("runinfo_dir"), name);
    struct stat st;
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded.is_valid()) core::py::raise_current();
    if (::stat(PyBytes_AS_STRING(encoded.ptr()), &st) != 0) return true;  // the tail says what is wrong
    // stat follows symbolic links, so a link to a regular file counts as one.
    return S_ISREG(st.st_mode);
}

}  // namespace vyrex::liveview
