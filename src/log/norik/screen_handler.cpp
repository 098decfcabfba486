// The record path shared by the module's stream handlers, and the screen
// handler, which follows whatever the interpreter's standard output is at the
// moment of each write unless it was given a stream of its own.
#include "log/norik/names.hpp"
#include "log/norik/norik.hpp"

namespace vyrex::norik {

namespace {

// obj.name(), as a method call.
void call_method0(nb::handle obj, nb::handle name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (!r) core::py::raise_current();
    Py_DECREF(r);
}

// lock.acquire() / lock.release(). The interpreter's re-entrant lock is a
// static type whose methods nobody can replace: they are called directly.
void lock_call(nb::handle lock, bool acquire) {
    struct Methods {
        PyTypeObject* type = nullptr;
        core::Kept acquire, release;
    };
    static Methods* m = [] {
        auto* r = new Methods();
        nb::object type = core::py::import_attr("_thread", "RLock");
        if (PyType_Check(type.ptr()) && (PyType_GetFlags((PyTypeObject*)type.ptr()) & Py_TPFLAGS_IMMUTABLETYPE)) {
            r->acquire = type.attr(names().acquire);
            r->release = type.attr(names().release);
            r->type = (PyTypeObject*)type.ptr();
        }
        return r;
    }();
    if (Py_TYPE(lock.ptr()) != m->type) {
        call_method0(lock, acquire ? names().acquire : names().release);
        return;
    }
    PyObject* self = lock.ptr();
    PyObject* r = PyObject_Vectorcall((acquire ? m->acquire : m->release).ptr(), &self, 1, nullptr);
    if (!r) core::py::raise_current();
    Py_DECREF(r);
}

nb::object call1(nb::handle callable, nb::handle arg) {
    PyObject* r = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

nb::object format_for(nb::handle handler, nb::handle record) {
    if (type_attr(handler, names().format).ptr() != state().Handler_format.ptr())
        return handler.attr(names().format)(record);
    nb::object formatter = handler.attr(names().formatter);
    if (!core::py::truthy(formatter)) formatter = core::py::import_attr("logging", "_defaultFormatter");
    if (type_attr(formatter, names().format).ptr() == state().norik_format.ptr())
        return format_record(formatter, record);
    return formatter.attr(names().format)(record);
}

// StreamHandler.flush: under the handler lock, flush the stream when there is one.
// The task-log handler keeps its settings in plain attributes; the screen
// handler's stream is a property.
bool is_plain_handler(nb::handle handler) {
    PyTypeObject* type = Py_TYPE(handler.ptr());
    return type == (PyTypeObject*)state().TaskLogHandler.ptr() && core::as_built((PyObject*)type);
}

bool is_tasklog_handler(nb::handle handler) {
    return PyObject_TypeCheck(handler.ptr(), (PyTypeObject*)state().TaskLogHandler.ptr());
}

void flush_for(const PlainAttrs& h, bool plain, bool lock_held) {
    nb::handle handler = h.object();
    if (!plain && type_attr(handler, names().flush).ptr() != state().StreamHandler_flush.ptr()) {
        handler.attr(names().flush)();
        return;
    }
    // The lock is re-entrant: taking it again while it is held changes nothing.
    nb::object lock = lock_held ? nb::none() : h[names().lock];
    bool locked = core::py::truthy(lock);
    if (locked) lock_call(lock, true);
    try {
        nb::object stream = h[names().stream];
        if (core::py::truthy(stream) && nb::hasattr(stream, names().flush)) call_method0(stream, names().flush);
    } catch (...) {
        core::py::rethrow_after([&] {
            if (locked) lock_call(lock, false);
        });
    }
    if (locked) lock_call(lock, false);
}

// Hands the exception being handled to handler.handleError, which reads it
// from sys.exc_info() as it would inside an except block.
void handle_error(nb::handle handler, nb::handle record, PyObject* exc) {
    PyObject* saved = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);
    PyObject* r = PyObject_CallMethodOneArg(handler.ptr(), names().handleError.ptr(), record.ptr());
    PyErr_SetHandledException(saved);
    Py_XDECREF(saved);
    if (!r) core::py::raise_current();
    Py_DECREF(r);
}

}  // namespace

void stream_emit(nb::handle handler, nb::handle record, bool lock_held) {
    try {
        bool plain = is_plain_handler(handler);
        PlainAttrs h(handler, plain);
        if ((plain || is_tasklog_handler(handler)) && h[names().stream].is_none() && !reopen_closed(handler)) return;
        // With the module's own format, the lines and the terminator are
        // built as one text: one write per record, whatever its line count.
        // A handler or formatter class as built has the standard format and
        // the module's own.
        nb::object formatter;
        bool own_format = plain || type_attr(handler, names().format).ptr() == state().Handler_format.ptr();
        if (own_format) {
            formatter = h[names().formatter];
            if (!core::py::truthy(formatter)) formatter = core::py::import_attr("logging", "_defaultFormatter");
            own_format = is_plain_formatter(formatter) ||
                         type_attr(formatter, names().format).ptr() == state().norik_format.ptr();
        }
        nb::object text;
        if (own_format) {
            TextBuffer out;
            format_into(out, formatter, record);
            nb::object stream = h[names().stream];
            nb::object terminator = h[names().terminator];
            if (PyUnicode_CheckExact(terminator.ptr())) {
                out.add(terminator);
                text = out.finish();
            } else {
                text = nb::steal(PyNumber_Add(out.finish().ptr(), terminator.ptr()));
                if (!text.is_valid()) core::py::raise_current();
            }
            PyObject* r = PyObject_CallMethodOneArg(stream.ptr(), names().write.ptr(), text.ptr());
            if (!r) core::py::raise_current();
            Py_DECREF(r);
        } else {
            nb::object msg = format_for(handler, record);
            nb::object stream = handler.attr(names().stream);
            text = nb::steal(PyNumber_Add(msg.ptr(), handler.attr(names().terminator).ptr()));
            if (!text.is_valid()) core::py::raise_current();
            call1(nb::object(stream.attr(names().write)), text);
        }
        flush_for(h, plain, lock_held);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
        e.restore();
        // As in a Python emit, the traceback holds the frame that logged.
        if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
        PyObject* exc = core::py::fetch_exception();
        try {
            handle_error(handler, record, exc);
        } catch (...) {
            core::py::rethrow_forced_unwind();
            Py_DECREF(exc);
            throw;
        }
        Py_DECREF(exc);
    }
}

namespace {

// handler.acquire() when made, handler.release() by release(). With the base
// class's methods, the handler's lock is taken directly. Released by a plain
// call, not a destructor: a thread stopped at exit inside a replaced
// release() must be able to unwind out of it, and one stopped while it held
// the lock unwinds without the GIL and leaves the lock alone.
struct HandlerLock {
    nb::handle handler;
    nb::object lock;  // set when the base methods are bypassed
    HandlerLock(const PlainAttrs& attrs, bool plain) : handler(attrs.object()) {
        nb::handle h = handler;
        if (plain || (type_attr(h, names().acquire).ptr() == state().Handler_acquire.ptr() &&
                      type_attr(h, names().release).ptr() == state().Handler_release.ptr())) {
            nb::object l = attrs[names().lock];
            if (core::py::truthy(l)) {
                lock_call(l, true);
                lock = l;
            } else {
                lock = nb::none();
            }
        } else {
            h.attr(names().acquire)();
        }
    }
    // Whether the handler's lock object itself was taken (not a replaced acquire()).
    bool holds_own_lock() const { return lock.is_valid() && !lock.is_none(); }
    // Releases the lock, raising what the release raises, as the base
    // handler's `finally: self.release()` does: in a child forked from inside
    // the record's formatting the lock was renewed, and the log call that
    // returns there fails.
    void release() {
        if (lock.is_valid() && lock.is_none()) return;
        if (lock.is_valid())
            lock_call(lock, false);
        else
            call_method0(handler, names().release);
    }
};

}  // namespace

// Handler.handle: the filters decide, then the record is emitted under the
// handler lock. The result is the filters' verdict, as the running
// interpreter's logging package gives it.
nb::object handle_record(nb::handle handler, nb::handle record_in) {
    nb::object record = nb::borrow(record_in);
    nb::object rv;
    bool plain = is_plain_handler(handler);
    PlainAttrs h(handler, plain);
    nb::object filters = h[names().filters];
    if ((plain || type_attr(handler, names().filter).ptr() == state().Filterer_filter.ptr()) &&
        PyList_CheckExact(filters.ptr()) && PyList_GET_SIZE(filters.ptr()) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        rv = record;
#else
        rv = nb::bool_(true);
#endif
    } else {
        rv = handler.attr(names().filter)(record);
#if PY_VERSION_HEX >= 0x030C0000
        int is_record = PyObject_IsInstance(rv.ptr(), core::py::import_attr("logging", "LogRecord").ptr());
        if (is_record < 0) core::py::raise_current();
        if (is_record) record = rv;
#endif
    }
    if (!core::py::truthy(rv)) return rv;
    HandlerLock lock(h, plain);
    try {
        nb::object emit = plain ? nb::object() : type_attr(handler, names().emit);
        if (plain || emit.ptr() == state().tasklog_emit.ptr() || emit.ptr() == state().screen_emit.ptr())
            stream_emit(handler, record, lock.holds_own_lock());
        else
            handler.attr(names().emit)(record);
    } catch (...) {
        core::py::rethrow_after([&] { lock.release(); });
    }
    lock.release();
    return rv;
}

namespace {

core::Kept ScreenHandler_cls;

nb::object screen_init(nb::handle self, nb::handle stream, nb::handle coloured) {
    core::py::import_attr("logging", "Handler").attr(names().dunder_init)(self);
    nb::setattr(self, names().stream, stream);
    nb::setattr(self, names().coloured, coloured);
    return nb::none();
}

nb::object screen_stream(nb::handle self) {
    nb::object stream = nb::getattr(self, "_stream", nb::none());
    if (!stream.is_none()) return stream;
    return core::py::global(state().module, "sys").attr(names().stdout_);
}

nb::object set_screen_stream(nb::handle self, nb::handle value) {
    nb::setattr(self, "_stream", value);
    return nb::none();
}

nb::object set_screen_coloured(nb::handle self, nb::handle value) {
    nb::setattr(self, names()._coloured, value);
    const char* cls = core::py::truthy(value) ? "ColouredScreenFormatter" : "ScreenFormatter";
    self.attr(names().setFormatter)(core::py::global(state().module, cls)());
    return nb::none();
}

nb::object screen_str(nb::handle self) {
    nb::object cls_name = nb::handle((PyObject*)Py_TYPE(self.ptr())).attr(names().dunder_name);
    nb::object stream_name = self.attr(names().stream).attr(names().name);
    return core::py::text("< {} - {} >").format(cls_name, core::py::str(stream_name));
}

}  // namespace

void define_screen_handler() {
    core::ClassBuilder b(state().module, "ScreenHandler", {core::py::import_attr("logging", "StreamHandler")},
                         "The framework's logging screen handler, with built-in default support for coloured "
                         "screen log formatting.");
    b.def("__init__", "self, stream=None, coloured=True", screen_init);
    b.property("stream", screen_stream, set_screen_stream);
    b.property(
        "coloured", [](nb::handle self) -> nb::object { return nb::getattr(self, "_coloured", nb::none()); },
        set_screen_coloured);
    b.def("__str__", "self", screen_str);
    b.def("handle", "self, record", [](nb::handle self, nb::handle record) { return handle_record(self, record); });
    b.def("emit", "self, record", [](nb::handle self, nb::handle record) { stream_emit(self, record); });
    nb::object cls = b.finish();
    state().screen_emit = nb::object(cls.attr("__dict__")["emit"]);
    ScreenHandler_cls = cls;
}

}  // namespace vyrex::norik
