// The record path shared by the module's stream handlers, and the screen
// handler, which follows whatever the interpreter's standard output is at the
// moment of each write unless it was given a stream of its own.
#include "log/norik/norik.hpp"

namespace norik {

namespace {

nb::object call1(nb::handle callable, nb::handle arg) {
    PyObject* r = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    if (!r) core::raise_current();
    return nb::steal(r);
}

nb::object format_for(nb::handle handler, nb::handle record) {
    if (type_attr(handler, intern("format")).ptr() != state().Handler_format.ptr())
        return handler.attr(intern("format"))(record);
    nb::object formatter = handler.attr(intern("formatter"));
    if (!core::truthy(formatter)) formatter = core::import_attr("logging", "_defaultFormatter");
    if (type_attr(formatter, intern("format")).ptr() == state().norik_format.ptr())
        return format_record(formatter, record);
    return formatter.attr(intern("format"))(record);
}

// StreamHandler.flush: under the handler lock, flush the stream when there is one.
void flush_for(nb::handle handler) {
    if (type_attr(handler, intern("flush")).ptr() != state().StreamHandler_flush.ptr()) {
        handler.attr(intern("flush"))();
        return;
    }
    nb::object lock = handler.attr(intern("lock"));
    bool locked = core::truthy(lock);
    if (locked) lock.attr(intern("acquire"))();
    try {
        nb::object stream = handler.attr(intern("stream"));
        if (core::truthy(stream) && nb::hasattr(stream, intern("flush"))) stream.attr(intern("flush"))();
    } catch (...) {
        if (locked) lock.attr(intern("release"))();
        throw;
    }
    if (locked) lock.attr(intern("release"))();
}

// Hands the exception being handled to handler.handleError, which reads it
// from sys.exc_info() as it would inside an except block.
void handle_error(nb::handle handler, nb::handle record, PyObject* exc) {
    PyObject* saved = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);
    PyObject* r = PyObject_CallMethodOneArg(handler.ptr(), intern("handleError").ptr(), record.ptr());
    PyErr_SetHandledException(saved);
    Py_XDECREF(saved);
    if (!r) core::raise_current();
    Py_DECREF(r);
}

}  // namespace

void stream_emit(nb::handle handler, nb::handle record) {
    try {
        nb::object msg = format_for(handler, record);
        nb::object stream = handler.attr(intern("stream"));
        PyObject* text = PyNumber_Add(msg.ptr(), handler.attr(intern("terminator")).ptr());
        if (!text) core::raise_current();
        call1(nb::object(stream.attr(intern("write"))), nb::steal(text));
        flush_for(handler);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
        e.restore();
        // As in a Python emit, the traceback holds the frame that logged.
        if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
        PyObject* exc = core::fetch_exception();
        try {
            handle_error(handler, record, exc);
        } catch (...) {
            Py_DECREF(exc);
            throw;
        }
        Py_DECREF(exc);
    }
}

// Handler.handle: the filters decide, then the record is emitted under the
// handler lock. The result is the filters' verdict, as the running
// interpreter's logging package gives it.
nb::object handle_record(nb::handle handler, nb::handle record_in) {
    nb::object record = nb::borrow(record_in);
    nb::object rv;
    nb::object filters = handler.attr(intern("filters"));
    if (type_attr(handler, intern("filter")).ptr() == state().Filterer_filter.ptr() && PyList_CheckExact(filters.ptr()) &&
        PyList_GET_SIZE(filters.ptr()) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        rv = record;
#else
        rv = nb::bool_(true);
#endif
    } else {
        rv = handler.attr(intern("filter"))(record);
#if PY_VERSION_HEX >= 0x030C0000
        int is_record = PyObject_IsInstance(rv.ptr(), core::import_attr("logging", "LogRecord").ptr());
        if (is_record < 0) core::raise_current();
        if (is_record) record = rv;
#endif
    }
    if (!core::truthy(rv)) return rv;
    handler.attr(intern("acquire"))();
    try {
        nb::object emit = type_attr(handler, intern("emit"));
        if (emit.ptr() == state().tasklog_emit.ptr() || emit.ptr() == state().screen_emit.ptr())
            stream_emit(handler, record);
        else
            handler.attr(intern("emit"))(record);
    } catch (...) {
        handler.attr(intern("release"))();
        throw;
    }
    handler.attr(intern("release"))();
    return rv;
}

namespace {

nb::handle ScreenHandler_cls;

nb::object screen_init(core::Args& a) {
    nb::handle self = a[0];
    core::import_attr("logging", "Handler").attr(intern("__init__"))(self);
    nb::setattr(self, intern("stream"), a[1]);
    nb::setattr(self, intern("coloured"), a[2]);
    return nb::none();
}

nb::object screen_stream(core::Args& a) {
    nb::object stream = nb::getattr(a[0], "_stream", nb::none());
    if (!stream.is_none()) return stream;
    return global("sys").attr(intern("stdout"));
}

nb::object set_screen_stream(core::Args& a) {
    nb::setattr(a[0], "_stream", a[1]);
    return nb::none();
}

nb::object set_screen_coloured(core::Args& a) {
    nb::handle self = a[0];
    nb::setattr(self, intern("_coloured"), a[1]);
    const char* cls = core::truthy(a[1]) ? "ColouredScreenFormatter" : "ScreenFormatter";
    self.attr(intern("setFormatter"))(core::global(state().module, cls)());
    return nb::none();
}

nb::object screen_str(core::Args& a) {
    nb::handle self = a[0];
    nb::object cls_name = nb::handle((PyObject*)Py_TYPE(self.ptr())).attr(intern("__name__"));
    nb::object stream_name = self.attr(intern("stream")).attr(intern("name"));
    return nb::str("< {} - {} >").format(cls_name, core::str(stream_name));
}

}  // namespace

void define_screen_handler() {
    core::ClassBuilder b(state().module, "ScreenHandler", {core::import_attr("logging", "StreamHandler")},
                         "The framework's logging screen handler, with built-in default support for coloured "
                         "screen log formatting.");
    b.def("__init__", "self, stream=None, coloured=True", screen_init);
    b.property("stream", screen_stream, set_screen_stream);
    b.property(
        "coloured", [](core::Args& a) -> nb::object { return nb::getattr(a[0], "_coloured", nb::none()); },
        set_screen_coloured);
    b.def("__str__", "self", screen_str);
    b.def("handle", "self, record", [](core::Args& a) -> nb::object { return handle_record(a[0], a[1]); });
    b.def("emit", "self, record", [](core::Args& a) -> nb::object {
        stream_emit(a[0], a[1]);
        return nb::none();
    });
    nb::object cls = b.finish();
    state().screen_emit = nb::object(cls.attr("__dict__")["emit"]).release();
    ScreenHandler_cls = cls.release();
}

}  // namespace norik
