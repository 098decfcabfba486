// vyrex.log.commands.local_viewer: the one server class of `vyrex logs view`,
// at once the viewer's HTTP server and the live view of a running job.
//
// While a live job has no finished archive yet there is no list to serve:
// the archive list answers HTTP 400 until the live view records the result
// id of the job's archive in `res_uuid`.
#include "core/aio.hpp"
#include "core/module.hpp"
#include "core/pyclass.hpp"

namespace vyrex::local_viewer {
namespace {

core::Kept module;

void init(nb::handle self, nb::kwargs kwargs) {
    core::super(core::py::global(module, "LocalViewer"), self).attr("__init__")(**kwargs);
}

// `self.res_uuid`, or nothing when the object has no such attribute; any
// other error of the lookup goes to the caller.
nb::object result_id(nb::handle self) {
    PyObject* value = PyObject_GetAttrString(self.ptr(), "res_uuid");
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::py::raise_current();
    PyErr_Clear();
    return nb::none();
}

core::Async results_list(nb::object self, nb::object request) {
    if (core::py::truthy(result_id(self))) {
        nb::object base_list = core::super(core::py::global(module, "LocalViewer"), self).attr("results_list");
        nb::object response = co_await base_list(request);
        co_return response;
    }
    nb::dict answer = core::py::new_dict();
    answer["detail"] = "Job is still running, please try liveview with socket connetion";
    answer["status"] = "running";
    co_return core::py::global(module, "web")
        .attr("json_response")(answer, nb::arg("headers") = self.attr("_default_header"), nb::arg("status") = 400);
}

}  // namespace
}  // namespace vyrex::local_viewer

VYREX_MODULE(local_viewer, m) {
    using namespace vyrex::local_viewer;
    module = m;
    core::set_doc(m,
                  "LocalViewer: the server of `vyrex logs view`, at once the viewer's HTTP server and the live "
                  "view of a running job.");
    core::import_from(m, "aiohttp", {"web"});
    core::import_from(m, "vyrex.log.commands.liveview", {"LiveViewSIO"});
    core::import_from(m, "vyrex.log.commands.server", {"LogViewerServer"});

    core::ClassBuilder b(m, "LocalViewer", {m.attr("LogViewerServer"), m.attr("LiveViewSIO")},
                         "The viewer's server for a finished job's archive or a running job.");
    b.def("__init__", "self, **kwargs", init);
    b.def_async("results_list", "self, request", results_list);
    b.finish();
}
