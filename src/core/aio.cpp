#include "core/aio.hpp"
#include "core/module.hpp"

#include <structmember.h>

namespace core {

// ---------------------------------------------------------------------------
// Awaiting Python objects

namespace {

// The iterator that `await obj` delegates to, as the interpreter finds it.
nb::object awaitable_iter(nb::handle o) {
    PyTypeObject* tp = Py_TYPE(o.ptr());
    if (PyCoro_CheckExact(o.ptr())) return nb::borrow(o);
    unaryfunc am_await = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        py::raise_current();
    }
    nb::object it = nb::steal(am_await(o.ptr()));
    if (!it.is_valid()) py::raise_current();
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
        py::raise_current();
    }
    return it;
}

// After a failed call: the StopIteration value as a return, anything else as an error.
PySendResult finish_call(PyObject* r, PyObject** out) {
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* exc = py::fetch_exception();
        PyObject* value = PyObject_GetAttrString(exc, "value");
        Py_DECREF(exc);
        if (!value) return PYGEN_ERROR;
        *out = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Throw `exc` into the iterator we delegate to, as `yield from` does.
PySendResult throw_into(PyObject* iter, PyObject* exc, PyObject** out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject* close = PyObject_GetAttrString(iter, "close");
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
        py::restore_exception(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* meth = PyObject_GetAttrString(iter, "throw");
    if (!meth) {
        PyErr_Clear();
        py::restore_exception(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    return finish_call(r, out);
}

// The exception of a call that failed, taken out of the interpreter (a new
// reference); a SystemError when the callee failed without setting one.
PyObject* error_of_failed_call() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return py::fetch_exception();
}

enum class Step { next, yield, ret, error };

// Resume the frame: first pass `value` or `exc` to what it awaits (or raise
// `exc` at the co_yield where it waits), then run it until it needs the event
// loop (next), yields (yield), ends (ret) or fails (error, with the Python
// error set). `out` gets a new reference.
Step drive(std::coroutine_handle<> h, PromiseBase& p, PyObject* value, PyObject* exc, PyObject** out) {
    for (;;) {
        if (p.awaiting) {
            PyObject* r = nullptr;
            PySendResult st =
                exc ? throw_into(p.awaiting, exc, &r) : PyIter_Send(p.awaiting, value ? value : Py_None, &r);
            if (st == PYGEN_NEXT) {
                *out = r;
                return Step::next;
            }
            Py_CLEAR(p.awaiting);
            if (st == PYGEN_RETURN) {
                p.resume_value = r;
            } else {
                p.resume_exc = error_of_failed_call();
            }
        } else if (exc) {
            p.resume_exc = Py_NewRef(exc);
        }
        exc = nullptr;
        value = nullptr;
        h.resume();
        if (h.done()) {
            if (p.error) {
                // `out` is left alone: an error hands out no value.
                py::restore_exception(std::exchange(p.error, nullptr));
                return Step::error;
            }
            *out = p.result ? std::exchange(p.result, nullptr) : Py_NewRef(Py_None);
            return Step::ret;
        }
        if (p.yielded) {
            *out = std::exchange(p.yielded, nullptr);
            return Step::yield;
        }
    }
}

// A StopIteration (or, from an async generator, StopAsyncIteration) leaving
// the body would be taken for the end of iteration by whoever drives us: it
// becomes RuntimeError, chained to the original, as the interpreter does.
void replace_stop_error(bool async_gen) {
    const char* message;
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        message = async_gen ? "async generator raised StopIteration" : "coroutine raised StopIteration";
    else if (async_gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
        message = "async generator raised StopAsyncIteration";
    else
        return;
    PyObject* cause = py::fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, message);
    PyObject* exc = py::fetch_exception();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    py::restore_exception(exc);
}

// The exception instance for throw(typ[, val[, tb]]).
PyObject* exception_from(PyObject* typ, PyObject* val, PyObject* tb) {
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, (PyTypeObject*)typ))
            exc = Py_NewRef(val);
        else if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

// The exception of a throw()/athrow() call (a new reference), or null with
// the error set, with the interpreter's texts. From 3.12 the three-argument
// form warns that it is deprecated, as it does for native coroutines and
// generators: athrow() before it counts its arguments, throw() after.
enum class Thrower { throw_, athrow };

PyObject* thrown_exception(Thrower which, PyObject* const* args, Py_ssize_t nargs) {
    const char* name = which == Thrower::athrow ? "athrow" : "throw";
    auto warn = [&] {
#if PY_VERSION_HEX >= 0x030C0000
        return nargs <= 1 || PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                              "the (type, exc, tb) signature of %s() is deprecated, "
                                              "use the single-arg signature instead.",
                                              name) == 0;
#else
        return true;
#endif
    };
    if (which == Thrower::athrow && !warn()) return nullptr;
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", name, nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", name, nargs);
        return nullptr;
    }
    if (which == Thrower::throw_ && !warn()) return nullptr;
    return exception_from(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
}

// A return value handed out through tp_iternext.
PyObject* stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

PyObject* send_result_to_object(PySendResult st, PyObject* r) {
    if (st == PYGEN_NEXT) return r;
    if (st == PYGEN_RETURN) return stop_iteration(r);
    return nullptr;
}

// am_send, __next__, send() and throw() of an object whose one step is
// `step(self, value, exc, out)`: a coroutine, or the awaitable of one
// async-generator step.
//
// The C API's rule for every one of them: an error return leaves no result
// (am_send stores NULL, the others return NULL) and a successful one leaves no
// exception set. The interpreter's SEND and a Task's step take a result found
// beside an error for the awaitable's value, and release it a second time.
// `step` follows the rule itself: it stores into `out` only what it returns
// with PYGEN_NEXT or PYGEN_RETURN.
template <class Obj, PySendResult (*step)(Obj*, PyObject*, PyObject*, PyObject**)>
struct SendProtocol {
    static PySendResult run(PyObject* self, PyObject* value, PyObject* exc, PyObject** out) {
        PyObject* r = nullptr;
        PySendResult st = step((Obj*)self, value, exc, &r);
        *out = st == PYGEN_ERROR ? nullptr : r;
        return st;
    }
    static PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) { return run(self, arg, nullptr, out); }
    static PyObject* send(PyObject* self, PyObject* arg) {
        PyObject* r;
        PySendResult st = run(self, arg, nullptr, &r);
        return send_result_to_object(st, r);
    }
    static PyObject* iternext(PyObject* self) { return send(self, Py_None); }
    static PyObject* throw_(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
        PyObject* exc = thrown_exception(Thrower::throw_, args, nargs);
        if (!exc) return nullptr;
        PyObject* r;
        PySendResult st = run(self, nullptr, exc, &r);
        Py_DECREF(exc);
        return send_result_to_object(st, r);
    }
};

void register_abc(PyTypeObject* tp, const char* abc) {
    nb::object cls = py::import_attr("collections.abc", abc);
    cls.attr("register")(nb::handle((PyObject*)tp));
}

}  // namespace

PyAwaiter::PyAwaiter(nb::handle awaitable) : iter_(awaitable_iter(awaitable)) {}

void PyAwaiter::suspend(PromiseBase& p) noexcept {
    promise_ = &p;
    p.awaiting = iter_.release().ptr();
}

nb::object PyAwaiter::await_resume() {
    PromiseBase& p = *promise_;
    if (p.resume_exc) {
        py::restore_exception(std::exchange(p.resume_exc, nullptr));
        throw nb::python_error();
    }
    return nb::steal(std::exchange(p.resume_value, nullptr));
}

void YieldAwaiter::await_resume() const {
    if (promise->resume_exc) {
        py::restore_exception(std::exchange(promise->resume_exc, nullptr));
        throw nb::python_error();
    }
}

void PromiseBase::unhandled_exception() {
    py::set_error_from_current_exception();  // a forced unwind goes on from here
    error = py::fetch_exception();
}

int PromiseBase::traverse(visitproc visit, void* arg) const {
    Py_VISIT(awaiting);
    Py_VISIT(resume_value);
    Py_VISIT(resume_exc);
    Py_VISIT(result);
    Py_VISIT(error);
    Py_VISIT(yielded);
    for (size_t i = 0; i < n_params; ++i) Py_VISIT(params[i]->ptr());
    return 0;
}

PromiseBase::~PromiseBase() {
    Py_XDECREF(awaiting);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_exc);
    Py_XDECREF(result);
    Py_XDECREF(error);
    Py_XDECREF(yielded);
}

// ---------------------------------------------------------------------------
// Frames shared by coroutines and async generators

namespace {

struct Frame {
    std::coroutine_handle<> h;
    PromiseBase* p = nullptr;
    bool started = false;
    bool running = false;

    bool alive() const { return bool(h); }
    // Destroys the frame: the destructors of what is alive in it run.
    void finish() {
        if (!h) return;
        auto old = std::exchange(h, {});
        p = nullptr;
        old.destroy();
    }
};

// The layout coroutine and async generator objects share.
struct FrameObject {
    PyObject_HEAD Frame frame;
    bool is_async_gen;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
};

struct CoroutineObject : FrameObject {};

struct AsyncGenObject : FrameObject {
    bool step_in_progress;
    bool hooks_inited;
    PyObject* finalizer;  // the asyncgen finalizer hook in force at the first iteration
};

PyTypeObject* coroutine_type();
PyTypeObject* async_gen_type();

// One step of the frame (see drive), marked running meanwhile. A frame that
// ends or fails is destroyed; a stop exception that left it becomes
// RuntimeError.
Step run_frame(Frame& f, bool async_gen, PyObject* value, PyObject* exc, PyObject** out) {
    py::NativeScope native;
    f.running = true;
    Step st = drive(f.h, *f.p, value, exc, out);
    f.running = false;
    if (st == Step::next || st == Step::yield) return st;
    // The frame has ended. What destroying it releases may run Python code,
    // which must not find the step's error pending.
    PyObject* error = st == Step::error ? error_of_failed_call() : nullptr;
    f.finish();
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    if (error) {
        py::restore_exception(error);
        replace_stop_error(async_gen);
    }
    return st;
}

// Destroys a frame from a destructor or the collector: whatever error is
// being raised meanwhile is kept aside, so the frame's destructors run with a
// clear error indicator, and an error they leave is reported, not lost.
void drop_frame(PyObject* self, Frame& f) {
    if (!f.alive() || f.running) return;
    py::NativeScope native;
    PyObject* pending = py::fetch_exception();
    f.finish();
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (pending) py::restore_exception(pending);
}

// GeneratorExit raised where the frame waits: a coroutine's close(), and
// how a dropped object is closed without an event loop. A frame that awaits
// or yields instead fails to close.
PyObject* close_frame(FrameObject* o) {
    Frame& f = o->frame;
    if (f.running) {
        PyErr_SetString(PyExc_ValueError,
                        o->is_async_gen ? "async generator already executing" : "coroutine already executing");
        return nullptr;
    }
    if (!f.alive()) Py_RETURN_NONE;
    if (!f.started) {
        f.finish();
        Py_RETURN_NONE;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    Step st = run_frame(f, o->is_async_gen, nullptr, exc, &r);
    Py_DECREF(exc);
    // Whatever step was in progress ends here.
    if (o->is_async_gen) ((AsyncGenObject*)o)->step_in_progress = false;
    switch (st) {
        case Step::next:
        case Step::yield:
            Py_DECREF(r);
            PyErr_SetString(PyExc_RuntimeError, o->is_async_gen ? "async generator ignored GeneratorExit"
                                                                : "coroutine ignored GeneratorExit");
            return nullptr;
        case Step::ret:
            Py_DECREF(r);
            Py_RETURN_NONE;
        case Step::error:
            break;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// tp_finalize: what the interpreter does for a coroutine or an async
// generator that is dropped (or found in a garbage cycle) unfinished.
void frame_object_finalize(PyObject* self) {
    auto* o = (FrameObject*)self;
    Frame& f = o->frame;
    if (!f.alive()) return;
    PyObject* pending = py::fetch_exception();
    bool is_coroutine = !o->is_async_gen;
    PyObject* r = nullptr;
    if (!is_coroutine && ((AsyncGenObject*)self)->finalizer) {
        // The event loop closes it (asyncio schedules aclose()).
        PyObject* finalizer = std::exchange(((AsyncGenObject*)self)->finalizer, nullptr);
        r = PyObject_CallOneArg(finalizer, self);
        Py_DECREF(finalizer);
    } else if (is_coroutine && !f.started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", o->qualname) == 0)
            r = Py_NewRef(Py_None);
    } else {
        r = close_frame(o);
    }
    if (r)
        Py_DECREF(r);
    else if (PyErr_Occurred())
        PyErr_WriteUnraisable(self);
    if (pending) py::restore_exception(pending);
}

void frame_object_dealloc(PyObject* self) {
    auto* o = (FrameObject*)self;
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    if (o->frame.alive()) {
        // Unfinished: finalised first (closed, or handed to the asyncgen
        // finalizer, which may keep it alive).
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    drop_frame(self, o->frame);
    o->frame.~Frame();
    Py_CLEAR(o->name);
    Py_CLEAR(o->qualname);
    if (o->is_async_gen) Py_CLEAR(((AsyncGenObject*)self)->finalizer);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int frame_object_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = (FrameObject*)self;
    Py_VISIT(Py_TYPE(self));
    if (o->frame.alive())
        if (int r = o->frame.p->traverse(visit, arg)) return r;
    if (o->is_async_gen) Py_VISIT(((AsyncGenObject*)self)->finalizer);
    return 0;
}

int frame_object_clear(PyObject* self) {
    auto* o = (FrameObject*)self;
    drop_frame(self, o->frame);
    if (o->is_async_gen) Py_CLEAR(((AsyncGenObject*)self)->finalizer);
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(((FrameObject*)self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(((FrameObject*)self)->qualname);
}
// cr_await / ag_await: the iterator the frame delegates to.
PyObject* get_awaiting(PyObject* self, void*) {
    Frame& f = ((FrameObject*)self)->frame;
    if (f.alive() && f.p->awaiting) return Py_NewRef(f.p->awaiting);
    Py_RETURN_NONE;
}

PyMemberDef frame_object_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FrameObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Coroutines

// One step of a coroutine: send `value` or throw `exc`.
PySendResult coroutine_step(CoroutineObject* co, PyObject* value, PyObject* exc, PyObject** out) {
    Frame& f = co->frame;
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (!f.alive()) {
        // Thrown into too: a finished coroutine takes nothing more.
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!f.started) {
        if (exc) {
            // Raised where the body would begin: it never runs. Up to 3.11
            // the interpreter counts that as leaving the body (a stop error
            // becomes RuntimeError); from 3.12 it is raised as thrown.
            f.finish();
            py::restore_exception(Py_NewRef(exc));
#if PY_VERSION_HEX < 0x030C0000
            replace_stop_error(false);
#endif
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        f.started = true;
    }
    switch (run_frame(f, false, value, exc, out)) {
        case Step::next:
            return PYGEN_NEXT;
        case Step::ret:
            return PYGEN_RETURN;
        case Step::yield:  // not possible for a coroutine body
        case Step::error:
            break;
    }
    return PYGEN_ERROR;
}

using CoroutineProtocol = SendProtocol<CoroutineObject, coroutine_step>;

PyObject* coroutine_close(PyObject* self, PyObject*) {
    return close_frame((FrameObject*)self);
}

PyObject* return_self(PyObject* self) {
    return Py_NewRef(self);
}

PyObject* coroutine_repr(PyObject* self) {
    auto* co = (CoroutineObject*)self;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", co->qualname, self);
}

PyObject* get_co_running(PyObject* self, void*) {
    return PyBool_FromLong(((CoroutineObject*)self)->frame.running);
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// Every entry of the bridge types runs in a native scope (see
// core::py::in_native_scope), but the collector's traversal, which runs no
// Python code and never waits for the GIL.
PyGetSetDef coroutine_getset[] = {
    {"__name__", py::in_native_scope<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", py::in_native_scope<get_qualname>, nullptr, nullptr, nullptr},
    {"cr_running", py::in_native_scope<get_co_running>, nullptr, nullptr, nullptr},
    {"cr_await", py::in_native_scope<get_awaiting>, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", py::in_native_scope<CoroutineProtocol::send>, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))py::in_native_scope<CoroutineProtocol::throw_>, METH_FASTCALL, nullptr},
    {"close", py::in_native_scope<coroutine_close>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, (void*)return_self},
    {Py_am_send, (void*)py::in_native_scope<CoroutineProtocol::am_send>},
    {Py_tp_iter, (void*)return_self},
    {Py_tp_iternext, (void*)py::in_native_scope<CoroutineProtocol::iternext>},
    {Py_tp_dealloc, (void*)py::in_native_scope<frame_object_dealloc>},
    {Py_tp_finalize, (void*)py::in_native_scope<frame_object_finalize>},
    {Py_tp_traverse, (void*)frame_object_traverse},
    {Py_tp_clear, (void*)py::in_native_scope<frame_object_clear>},
    {Py_tp_repr, (void*)py::in_native_scope<coroutine_repr>},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, frame_object_members},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {"vyrex._core.coroutine", sizeof(CoroutineObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coroutine_slots};

PyTypeObject* coroutine_type() {
    return shared_types().coroutine;
}

// ---------------------------------------------------------------------------
// Async generators

enum class StepMode { send, thrown, close };

// The awaitable of one asend()/athrow()/aclose() (and __anext__).
struct AsyncGenStepObject {
    PyObject_HEAD AsyncGenObject* gen;
    PyObject* value;  // first value to send, or the exception to throw
    StepMode mode;
    int state;  // 0: not started, 1: iterating, 2: done
};

PyTypeObject* async_gen_step_type();

void step_done(AsyncGenStepObject* s) {
    if (s->state == 1 && s->gen) s->gen->step_in_progress = false;
    s->state = 2;
}

const char* already_running(StepMode mode) {
    switch (mode) {
        case StepMode::send:
            return "anext(): asynchronous generator is already running";
        case StepMode::thrown:
            return "athrow(): asynchronous generator is already running";
        case StepMode::close:
            break;
    }
    return "aclose(): asynchronous generator is already running";
}

// One step of the generator for the awaitable `s`: send `value` or throw
// `exc` (throw() of the awaitable, which reaches the generator even before
// the awaitable's own first step).
PySendResult async_gen_step(AsyncGenStepObject* s, PyObject* value, PyObject* exc, PyObject** out) {
    AsyncGenObject* g = s->gen;
    if (s->state == 2 || !g) {
        PyErr_SetString(PyExc_RuntimeError, s->mode == StepMode::send
                                                ? "cannot reuse already awaited __anext__()/asend()"
                                                : "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    Frame& f = g->frame;
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return PYGEN_ERROR;
    }
    if (s->state == 0) {
        if (g->step_in_progress) {
            PyErr_SetString(PyExc_RuntimeError, already_running(s->mode));
            if (s->mode != StepMode::send) s->state = 2;
            return PYGEN_ERROR;
        }
        PyObject* thrown = exc;  // by throw() of this awaitable
        // The first step takes the value or exception given to asend/athrow/aclose.
        if (!exc) {
            if (s->mode == StepMode::send) {
                if (!value || value == Py_None) value = s->value;
            } else {
                if (value && value != Py_None) {
                    PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
                    return PYGEN_ERROR;
                }
                exc = s->value;
            }
        }
        if (!f.alive()) {
            s->state = 2;
            if (thrown) {
                // Thrown into a finished generator: raised as it is, except
                // the end that aclose() asked for.
                if (s->mode == StepMode::close && (PyErr_GivenExceptionMatches(thrown, PyExc_GeneratorExit) ||
                                                   PyErr_GivenExceptionMatches(thrown, PyExc_StopAsyncIteration))) {
                    *out = Py_NewRef(Py_None);
                    return PYGEN_RETURN;
                }
                py::restore_exception(Py_NewRef(thrown));
                return PYGEN_ERROR;
            }
            if (s->mode != StepMode::send) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (!f.started) {
            if (exc) {
                // Raised where the body would begin: it never runs.
                f.finish();
                s->state = 2;
                if (s->mode == StepMode::close) {
                    *out = Py_NewRef(Py_None);
                    return PYGEN_RETURN;
                }
                py::restore_exception(Py_NewRef(exc));
                replace_stop_error(true);
                return PYGEN_ERROR;
            }
            if (value && value != Py_None) {
                s->state = 2;
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
                return PYGEN_ERROR;
            }
            f.started = true;
        }
        s->state = 1;
        g->step_in_progress = true;
    }
    if (!f.alive()) {
        step_done(s);
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    switch (run_frame(f, true, value, exc, out)) {
        case Step::next:
            return PYGEN_NEXT;
        case Step::yield:
            step_done(s);
            if (s->mode == StepMode::close) {
                Py_CLEAR(*out);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            return PYGEN_RETURN;
        case Step::ret:
            step_done(s);
            if (s->mode == StepMode::close) return PYGEN_RETURN;
            // The end of the generator is StopAsyncIteration, and nothing else.
            Py_CLEAR(*out);
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        case Step::error:
            break;
    }
    step_done(s);
    if (s->mode == StepMode::close && PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

using StepProtocol = SendProtocol<AsyncGenStepObject, async_gen_step>;

PyObject* step_close(PyObject* self, PyObject*) {
    step_done((AsyncGenStepObject*)self);
    Py_RETURN_NONE;
}

void step_dealloc(PyObject* self) {
    auto* s = (AsyncGenStepObject*)self;
    PyObject_GC_UnTrack(self);
    step_done(s);
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = (AsyncGenStepObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT((PyObject*)s->gen);
    Py_VISIT(s->value);
    return 0;
}

int step_clear(PyObject* self) {
    auto* s = (AsyncGenStepObject*)self;
    step_done(s);
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    return 0;
}

PyMethodDef step_methods[] = {
    {"send", py::in_native_scope<StepProtocol::send>, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))py::in_native_scope<StepProtocol::throw_>, METH_FASTCALL, nullptr},
    {"close", py::in_native_scope<step_close>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot step_slots[] = {
    {Py_am_await, (void*)return_self},
    {Py_am_send, (void*)py::in_native_scope<StepProtocol::am_send>},
    {Py_tp_iter, (void*)return_self},
    {Py_tp_iternext, (void*)py::in_native_scope<StepProtocol::iternext>},
    {Py_tp_dealloc, (void*)py::in_native_scope<step_dealloc>},
    {Py_tp_traverse, (void*)step_traverse},
    {Py_tp_clear, (void*)py::in_native_scope<step_clear>},
    {Py_tp_methods, step_methods},
    {0, nullptr},
};

PyType_Spec step_spec = {"vyrex._core.async_generator_step", sizeof(AsyncGenStepObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, step_slots};

PyTypeObject* async_gen_step_type() {
    return shared_types().async_gen_step;
}

// The asyncgen hooks in force at the first iteration: firstiter is called
// now, finalizer when the generator is dropped unfinished.
bool init_hooks(AsyncGenObject* g) {
    if (g->hooks_inited) return true;
    g->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return true;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return false;
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
    Py_DECREF(hooks);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return false;
    }
    if (finalizer != Py_None)
        g->finalizer = finalizer;
    else
        Py_DECREF(finalizer);
    bool ok = true;
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, (PyObject*)g);
        ok = r != nullptr;
        Py_XDECREF(r);
    }
    Py_DECREF(firstiter);
    return ok;
}

PyObject* make_step(PyObject* gen, StepMode mode, PyObject* value) {
    if (!init_hooks((AsyncGenObject*)gen)) return nullptr;
    PyTypeObject* tp = async_gen_step_type();
    auto* s = (AsyncGenStepObject*)tp->tp_alloc(tp, 0);
    if (!s) return nullptr;
    s->gen = (AsyncGenObject*)Py_NewRef(gen);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = 0;
    return (PyObject*)s;
}

PyObject* agen_anext(PyObject* self) {
    return make_step(self, StepMode::send, Py_None);
}
PyObject* agen_asend(PyObject* self, PyObject* arg) {
    return make_step(self, StepMode::send, arg);
}
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = thrown_exception(Thrower::athrow, args, nargs);
    if (!exc) return nullptr;
    PyObject* s = make_step(self, StepMode::thrown, exc);
    Py_DECREF(exc);
    return s;
}
PyObject* agen_aclose(PyObject* self, PyObject*) {
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* s = make_step(self, StepMode::close, exc);
    Py_DECREF(exc);
    return s;
}

PyObject* agen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", ((AsyncGenObject*)self)->qualname, self);
}

PyObject* get_ag_running(PyObject* self, void*) {
    return PyBool_FromLong(((AsyncGenObject*)self)->step_in_progress);
}

PyGetSetDef agen_getset[] = {
    {"__name__", py::in_native_scope<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", py::in_native_scope<get_qualname>, nullptr, nullptr, nullptr},
    {"ag_running", py::in_native_scope<get_ag_running>, nullptr, nullptr, nullptr},
    {"ag_await", py::in_native_scope<get_awaiting>, nullptr, nullptr, nullptr},
    {"ag_frame", get_none, nullptr, nullptr, nullptr},
    {"ag_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef agen_methods[] = {
    {"asend", py::in_native_scope<agen_asend>, METH_O, nullptr},
    {"athrow", (PyCFunction)(void (*)(void))py::in_native_scope<agen_athrow>, METH_FASTCALL, nullptr},
    {"aclose", py::in_native_scope<agen_aclose>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot agen_slots[] = {
    {Py_am_aiter, (void*)return_self},
    {Py_am_anext, (void*)py::in_native_scope<agen_anext>},
    {Py_tp_dealloc, (void*)py::in_native_scope<frame_object_dealloc>},
    {Py_tp_finalize, (void*)py::in_native_scope<frame_object_finalize>},
    {Py_tp_traverse, (void*)frame_object_traverse},
    {Py_tp_clear, (void*)py::in_native_scope<frame_object_clear>},
    {Py_tp_repr, (void*)py::in_native_scope<agen_repr>},
    {Py_tp_getset, agen_getset},
    {Py_tp_methods, agen_methods},
    {Py_tp_members, frame_object_members},
    {0, nullptr},
};

PyType_Spec agen_spec = {"vyrex._core.async_generator", sizeof(AsyncGenObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, agen_slots};

PyTypeObject* async_gen_type() {
    return shared_types().async_gen;
}

// A new frame object; steals nothing, raises on failure (then the caller
// still owns the frame).
// (Every field is set here: the memory is not cleared. The caller sets its
// own fields and starts tracking.)
template <class Obj>
Obj* alloc_frame_object(PyTypeObject* tp, std::coroutine_handle<> h, PromiseBase* p, PyObject* name,
                        PyObject* qualname) {
    auto* o = PyObject_GC_New(Obj, tp);
    if (!o) py::raise_current();
    new (&o->frame) Frame();
    o->frame.h = h;
    o->frame.p = p;
    o->name = Py_NewRef(name);
    o->qualname = Py_NewRef(qualname);
    o->weakrefs = nullptr;
    o->is_async_gen = false;
    return o;
}

}  // namespace

void create_bridge_types(SharedTypes& types) {
    types.coroutine = (PyTypeObject*)PyType_FromSpec(&coroutine_spec);
    if (!types.coroutine) py::raise_current();
    register_abc(types.coroutine, "Coroutine");
    types.async_gen = (PyTypeObject*)PyType_FromSpec(&agen_spec);
    if (!types.async_gen) py::raise_current();
    register_abc(types.async_gen, "AsyncGenerator");
    types.async_gen_step = (PyTypeObject*)PyType_FromSpec(&step_spec);
    if (!types.async_gen_step) py::raise_current();
}

PyObject* new_coroutine(Async&& body, PyObject* name, PyObject* qualname) {
    PyTypeObject* tp = coroutine_type();
    auto h = body.release();
    CoroutineObject* co;
    try {
        co = alloc_frame_object<CoroutineObject>(tp, h, &h.promise(), name, qualname);
    } catch (...) {
        core::py::rethrow_forced_unwind();
        h.destroy();
        throw;
    }
    PyObject_GC_Track(co);
    return (PyObject*)co;
}

PyObject* new_async_gen(AsyncGen&& body, PyObject* name, PyObject* qualname) {
    PyTypeObject* tp = async_gen_type();
    auto h = body.release();
    AsyncGenObject* g;
    try {
        g = alloc_frame_object<AsyncGenObject>(tp, h, &h.promise(), name, qualname);
    } catch (...) {
        core::py::rethrow_forced_unwind();
        h.destroy();
        throw;
    }
    g->is_async_gen = true;
    g->step_in_progress = false;
    g->hooks_inited = false;
    g->finalizer = nullptr;
    PyObject_GC_Track(g);
    return (PyObject*)g;
}

nb::object make_coroutine(Async&& body, const std::string& name, const std::string& qualname) {
    nb::str n(name.c_str()), q(qualname.c_str());
    return nb::steal(new_coroutine(std::move(body), n.ptr(), q.ptr()));
}

nb::object make_async_gen(AsyncGen&& body, const std::string& name, const std::string& qualname) {
    nb::str n(name.c_str()), q(qualname.c_str());
    return nb::steal(new_async_gen(std::move(body), n.ptr(), q.ptr()));
}

nb::object running_loop() {
    return py::import_attr("asyncio", "get_running_loop")();
}

namespace detail {

nb::object executor_job(std::function<void()> job) {
    return function({"executor_job", ""}, [job = std::move(job)]() { py::without_gil(job); });
}

}  // namespace detail

}  // namespace core
