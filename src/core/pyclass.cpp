#include "core/pyclass.hpp"

#include "core/aio.hpp"
#include "core/function_object.hpp"
#include "core/module.hpp"

#include <structmember.h>

namespace core {

// ---------------------------------------------------------------------------
// Signatures

namespace {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Split at top-level commas (not inside quotes or brackets).
std::vector<std::string> split_params(std::string_view sig) {
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(sig.substr(start, i - start)));
            start = i + 1;
        }
    }
    std::string last = trim(sig.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

// The literals a default may be written as.
nb::object parse_literal(const std::string& text) {
    if (text == "None") return nb::none();
    if (text == "True") return nb::bool_(true);
    if (text == "False") return nb::bool_(false);
    if (text == "()") return nb::tuple();
    if (text == "[]") return py::new_list();
    if (text == "{}") return py::new_dict();
    if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0]) {
        std::string s;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            char c = text[i];
            if (c == '\\' && i + 2 < text.size()) {
                char n = text[++i];
                switch (n) {
                    case 'n':
                        s += '\n';
                        break;
                    case 't':
                        s += '\t';
                        break;
                    case 'r':
                        s += '\r';
                        break;
                    case '0':
                        s += '\0';
                        break;
                    default:
                        s += n;
                        break;
                }
            } else {
                s += c;
            }
        }
        return py::text(s);
    }
    bool is_float = text.find_first_of(".eE") != std::string::npos;
    PyObject* v =
        is_float ? PyFloat_FromString(py::text(text.c_str()).ptr()) : PyLong_FromString(text.c_str(), nullptr, 0);
    if (!v) {
        PyErr_Clear();
        py::raise(PyExc_SystemError, "unsupported default in signature: " + text);
    }
    return nb::steal(v);
}

}  // namespace

Signature Signature::parse(const char* text) {
    Signature sig;
    bool keyword_only = false;
    for (const std::string& part : split_params(text ? text : "")) {
        if (part == "/") {
            sig.n_posonly = (int)sig.names.size();
            continue;
        }
        if (part == "*") {
            keyword_only = true;
            continue;
        }
        if (part.rfind("**", 0) == 0) {
            sig.varkw_name = part.substr(2);
            continue;
        }
        if (part[0] == '*') {
            sig.varargs_name = part.substr(1);
            keyword_only = true;
            continue;
        }
        size_t eq = part.find('=');
        std::string name = trim(part.substr(0, eq));
        nb::object def;
        if (eq != std::string::npos) def = parse_literal(trim(part.substr(eq + 1)));
        sig.names.push_back(name);
        sig.name_objects.push_back(py::check(PyUnicode_InternFromString(name.c_str())));
        sig.defaults.push_back(def);
        if (!keyword_only) sig.n_positional++;
    }
    return sig;
}

// ---------------------------------------------------------------------------
// Binding

nb::tuple Args::varargs() const {
    return varargs_.is_valid() ? nb::borrow<nb::tuple>(varargs_) : nb::tuple();
}

nb::dict Args::varkw() const {
    return varkw_.is_valid() ? nb::borrow<nb::dict>(varkw_) : py::new_dict();
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

namespace {

std::string utf8(PyObject* text) {
    const char* s = PyUnicode_AsUTF8(text);
    if (!s) py::raise_current();
    return s;
}

// The parameter a keyword names (keywords may not name positional-only ones),
// or sig.names.size(). Call sites pass interned names, so identity usually decides.
size_t find_keyword(const Signature& sig, PyObject* key) {
    size_t n = sig.names.size();
    for (size_t i = (size_t)sig.n_posonly; i < n; ++i)
        if (sig.name_objects[i].ptr() == key) return i;
    for (size_t i = (size_t)sig.n_posonly; i < n; ++i) {
        int r = PyUnicode_Compare(sig.name_objects[i].ptr(), key);
        if (r == 0) return i;
        if (r == -1 && PyErr_Occurred()) py::raise_current();
    }
    return n;
}

}  // namespace

struct Binder {
    // `self`, when not null, is the first positional argument, before
    // args[0..nargs) (a method descriptor passes it apart); keyword values
    // follow the positional ones in `args`, as in a vectorcall.
    static Args bind(const FunctionData& fd, PyObject* self, PyObject* const* args, size_t nargs, PyObject* kwnames) {
        const Signature& sig = fd.sig;
        const std::string& qn = fd.qualname;
        Args a;
        a.names_ = &sig.names;
        a.qualname_ = &fd.qualname;
        size_t n = sig.names.size();
        a.resize(n);
        const size_t shift = self ? 1 : 0;
        const size_t total = nargs + shift;
        auto positional = [&](size_t i) { return self && i == 0 ? self : args[i - shift]; };
        size_t npos = (size_t)sig.n_positional;
        size_t take = total < npos ? total : npos;
        for (size_t i = 0; i < take; ++i) {
            a.slot(i) = nb::borrow(positional(i));
        }
        if (total > npos) {
            if (sig.varargs_name.empty()) {
                size_t required = 0;
                for (size_t i = 0; i < npos; ++i)
                    if (!sig.defaults[i].is_valid()) ++required;
                std::string takes = required == npos
                                        ? std::to_string(npos)
                                        : "from " + std::to_string(required) + " to " + std::to_string(npos);
                py::raise(PyExc_TypeError, qn + "() takes " + takes + " positional argument" +
                                               (npos == 1 && required == npos ? "" : "s") + " but " +
                                               std::to_string(total) + (total == 1 ? " was" : " were") + " given");
            }
            a.varargs_ = py::new_tuple((Py_ssize_t)(total - npos));
            for (size_t i = npos; i < total; ++i)
                PyTuple_SET_ITEM(a.varargs_.ptr(), (Py_ssize_t)(i - npos), Py_NewRef(positional(i)));
        } else if (!sig.varargs_name.empty()) {
            a.varargs_ = nb::tuple();
        }
        if (!sig.varkw_name.empty()) a.varkw_ = py::new_dict();
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                PyObject* value = args[nargs + (size_t)k];
                size_t found = find_keyword(sig, key);
                if (found == n) {
                    if (sig.varkw_name.empty())
                        py::raise(PyExc_TypeError, qn + "() got an unexpected keyword argument '" + utf8(key) + "'");
                    if (PyDict_SetItem(a.varkw_.ptr(), key, value) < 0) py::raise_current();
                    continue;
                }
                if (a.slot(found).is_valid())
                    py::raise(PyExc_TypeError, qn + "() got multiple values for argument '" + utf8(key) + "'");
                a.slot(found) = nb::borrow(value);
            }
        }
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < n; ++i) {
            if (a.slot(i).is_valid()) continue;
            if (sig.defaults[i].is_valid())
                a.slot(i) = sig.defaults[i];
            else
                (i < npos ? missing_pos : missing_kw).push_back(sig.names[i]);
        }
        if (!missing_pos.empty() || !missing_kw.empty()) {
            bool pos = !missing_pos.empty();
            auto& m = pos ? missing_pos : missing_kw;
            py::raise(PyExc_TypeError, qn + "() missing " + std::to_string(m.size()) + " required " +
                                           (pos ? "positional" : "keyword-only") + " argument" +
                                           (m.size() == 1 ? "" : "s") + ": " + quoted_list(m));
        }
        return a;
    }
};

// ---------------------------------------------------------------------------
// Typed bodies

namespace detail {

void wrong_type(const Args& a, size_t slot, const char* expected, nb::handle value) {
    py::raise(PyExc_TypeError, a.qualname() + "() argument '" + a.name(slot) + "' must be " + expected + ", not " +
                                   Py_TYPE(value.ptr())->tp_name);
}

std::int64_t to_int64(nb::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) py::raise_current();
    long long n = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) py::raise_current();
    return n;
}

double to_double(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) py::raise_current();
    return d;
}

std::string to_string(const Args& a, size_t slot, nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) wrong_type(a, slot, "str", value);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) py::raise_current();
    return std::string(text, (size_t)size);
}

namespace {

[[noreturn]] void mismatch(const std::string& qualname, const char* signature, const std::string& why) {
    py::raise(PyExc_TypeError, qualname + ": the C++ parameters do not match the signature (" +
                                   (signature ? signature : "") + "): " + why);
}

}  // namespace

std::vector<int> plan_params(const std::string& qualname, const char* signature, const Signature& sig,
                             const std::vector<ParamKind>& kinds) {
    // The C++ parameters follow the signature's order: the positional
    // parameters, *args, the keyword-only parameters, **kwargs.
    std::vector<int> plan;
    size_t named = 0;
    bool seen_varargs = false, seen_varkw = false;
    for (size_t j = 0; j < kinds.size(); ++j) {
        if (seen_varkw) mismatch(qualname, signature, "**kwargs must be the last parameter");
        switch (kinds[j]) {
            case ParamKind::varargs:
                if (sig.varargs_name.empty()) mismatch(qualname, signature, "nb::args without *args");
                if (seen_varargs) mismatch(qualname, signature, "nb::args twice");
                if (named != (size_t)sig.n_positional)
                    mismatch(qualname, signature,
                             "nb::args must follow the " + std::to_string(sig.n_positional) + " positional parameters");
                seen_varargs = true;
                plan.push_back(from_varargs);
                break;
            case ParamKind::varkw:
                if (sig.varkw_name.empty()) mismatch(qualname, signature, "nb::kwargs without **kwargs");
                seen_varkw = true;
                plan.push_back(from_varkw);
                break;
            case ParamKind::named:
                if (named == (size_t)sig.n_positional && !sig.varargs_name.empty() && !seen_varargs)
                    mismatch(qualname, signature, "nb::args must stand for *" + sig.varargs_name);
                plan.push_back((int)named++);
                break;
        }
    }
    if (named != sig.names.size())
        mismatch(qualname, signature,
                 "the signature names " + std::to_string(sig.names.size()) + " parameter" +
                     (sig.names.size() == 1 ? "" : "s") + " besides *args and **kwargs, the body takes " +
                     std::to_string(named));
    if (!sig.varargs_name.empty() && !seen_varargs)
        mismatch(qualname, signature, "*" + sig.varargs_name + " needs an nb::args parameter");
    if (!sig.varkw_name.empty() && !seen_varkw)
        mismatch(qualname, signature, "**" + sig.varkw_name + " needs an nb::kwargs parameter");
    return plan;
}

void bad_default(const std::string& qualname, const std::string& name, const char* signature) {
    mismatch(qualname, signature, "the default of '" + name + "' does not convert to its C++ type");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The function type

namespace {

// One call of the function, whichever way it came in (kept out of line: the
// entries of every function share it).
[[gnu::noinline]] PyObject* call_function(const FunctionData& fd, PyObject* self, PyObject* const* args, size_t nargs,
                                          PyObject* kwnames) {
    py::NativeScope native;
    try {
        switch (fd.kind) {
            case FunctionKind::sync: {
                Args a = Binder::bind(fd, self, args, nargs, kwnames);
                nb::object r = fd.sync(a);
                return r.is_valid() ? r.release().ptr() : Py_NewRef(Py_None);
            }
            case FunctionKind::coroutine:
                return new_coroutine(fd.async(Binder::bind(fd, self, args, nargs, kwnames)), fd.name_object.ptr(),
                                     fd.qualname_object.ptr());
            case FunctionKind::async_gen:
                return new_async_gen(fd.async_gen(Binder::bind(fd, self, args, nargs, kwnames)), fd.name_object.ptr(),
                                     fd.qualname_object.ptr());
        }
    } catch (...) {
        core::py::rethrow_forced_unwind();
        py::set_error_from_current_exception();
    }
    return nullptr;
}

// The entry of a face whose __self__ is the function object itself.
PyObject* holder_call(PyObject* holder, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_function(*((FunctionObject*)holder)->data, nullptr, args, (size_t)nargs, kwnames);
}

// --- profilers ---------------------------------------------------------------------
//
// The interpreter reports a call to the thread's profile function (c_call,
// c_return, c_exception) only for builtin functions and method descriptors,
// which is what the package's module functions and methods are. A function
// that stays a function object (a coroutine function, whose markers a builtin
// cannot carry; a special method; a function made at any time) reports its
// calls itself, the way the interpreter does, with a builtin face as the
// called function: `sys.setprofile` and cProfile list it by name.

int report(PyThreadState* ts, PyFrameObject* frame, int what, PyObject* face) {
    Py_tracefunc profile = ts->c_profilefunc;
    if (!profile) return 0;  // removed by an earlier event
    PyThreadState_EnterTracing(ts);
    int failed = profile(ts->c_profileobj, frame, what, face);
    PyThreadState_LeaveTracing(ts);
    return failed;
}

PyObject* profiled_call(PyObject* holder, const FunctionData& fd, PyObject* const* args, size_t nargs,
                        PyObject* kwnames, PyThreadState* ts) {
    PyFrameObject* current = PyEval_GetFrame();
    if (!current || ts->tracing) return call_function(fd, nullptr, args, nargs, kwnames);
    nb::object frame = nb::borrow((PyObject*)current);
    PyObject* face = PyCFunction_NewEx(const_cast<PyMethodDef*>(&fd.def), holder, fd.module_object.ptr());
    if (!face) return nullptr;
    nb::object held = nb::steal(face);
    if (report(ts, (PyFrameObject*)frame.ptr(), PyTrace_C_CALL, face)) return nullptr;
    PyObject* result = call_function(fd, nullptr, args, nargs, kwnames);
    if (result) {
        if (report(ts, (PyFrameObject*)frame.ptr(), PyTrace_C_RETURN, face)) Py_CLEAR(result);
        return result;
    }
    PyObject* error = py::fetch_exception();
    if (report(ts, (PyFrameObject*)frame.ptr(), PyTrace_C_EXCEPTION, face)) {
        Py_XDECREF(error);
        return nullptr;
    }
    py::restore_exception(error);
    return nullptr;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionData& fd = *((FunctionObject*)self)->data;
    size_t nargs = PyVectorcall_NARGS(nargsf);
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_profilefunc) [[unlikely]]
        return profiled_call(self, fd, args, nargs, kwnames, ts);
    return call_function(fd, nullptr, args, nargs, kwnames);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject* self) {
    auto* fo = (FunctionObject*)self;
    PyObject_GC_UnTrack(self);
    Py_CLEAR(fo->dict);
    delete fo->data;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fo = (FunctionObject*)self;
    Py_VISIT(fo->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(((FunctionObject*)self)->dict);
    return 0;
}

PyObject* function_repr(PyObject* self) {
    auto* fo = (FunctionObject*)self;
    return PyUnicode_FromFormat("<function %s>", fo->data->qualname.c_str());
}

PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(((FunctionObject*)self)->data->name.c_str());
}
PyObject* get_qualname(PyObject* self, void*) {
    return PyUnicode_FromString(((FunctionObject*)self)->data->qualname.c_str());
}
nb::object describe_code(const FunctionData& fd);

PyObject* get_code(PyObject* self, void*) {
    FunctionData& fd = *((FunctionObject*)self)->data;
    try {
        if (!fd.code.is_valid()) fd.code = describe_code(fd);
    } catch (...) {
        core::py::rethrow_forced_unwind();
        py::set_error_from_current_exception();
        return nullptr;
    }
    return Py_NewRef(fd.code.ptr());
}
PyObject* get_defaults(PyObject* self, void*) {
    const Signature& sig = ((FunctionObject*)self)->data->sig;
    std::vector<PyObject*> defs;
    for (int i = 0; i < sig.n_positional; ++i)
        if (sig.defaults[i].is_valid()) defs.push_back(sig.defaults[i].ptr());
    if (defs.empty()) Py_RETURN_NONE;
    PyObject* t = PyTuple_New((Py_ssize_t)defs.size());
    if (!t) return nullptr;
    for (size_t i = 0; i < defs.size(); ++i) PyTuple_SET_ITEM(t, (Py_ssize_t)i, Py_NewRef(defs[i]));
    return t;
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    const Signature& sig = ((FunctionObject*)self)->data->sig;
    PyObject* d = nullptr;
    for (size_t i = (size_t)sig.n_positional; i < sig.names.size(); ++i) {
        if (!sig.defaults[i].is_valid()) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(d, sig.names[i].c_str(), sig.defaults[i].ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a module-level Python function.
    return get_qualname(self, nullptr);
}

// Every slot runs in a native scope (see core::py::in_native_scope), but the
// collector's traversal: it runs no Python code and never waits for the GIL,
// so no thread is ever stopped inside it.
PyGetSetDef function_getset[] = {
    {"__name__", py::in_native_scope<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", py::in_native_scope<get_qualname>, nullptr, nullptr, nullptr},
    {"__code__", py::in_native_scope<get_code>, nullptr, nullptr, nullptr},
    {"__defaults__", py::in_native_scope<get_defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", py::in_native_scope<get_kwdefaults>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", py::in_native_scope<function_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)py::in_native_scope<function_descr_get>},
    {Py_tp_dealloc, (void*)py::in_native_scope<function_dealloc>},
    {Py_tp_traverse, (void*)function_traverse},
    {Py_tp_clear, (void*)py::in_native_scope<function_clear>},
    {Py_tp_repr, (void*)py::in_native_scope<function_repr>},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "vyrex._core.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* function_type() {
    return shared_types().function;
}

// Code flags as the interpreter defines them.
constexpr int CO_OPTIMIZED_ = 0x0001, CO_NEWLOCALS_ = 0x0002, CO_VARARGS_ = 0x0004, CO_VARKEYWORDS_ = 0x0008,
              CO_COROUTINE_ = 0x0080, CO_ASYNC_GENERATOR_ = 0x0200;

// An empty code object that describes the parameters, so that inspect reads
// the signature and the coroutine flag as it does for a Python function.
nb::object describe_code(const FunctionData& fd) {
    const Signature& sig = fd.sig;
    nb::object code =
        nb::steal((PyObject*)PyCode_NewEmpty(fd.module.empty() ? "<vyrex>" : fd.module.c_str(), fd.name.c_str(), 1));
    if (!code.is_valid()) py::raise_current();
    nb::list varnames = py::new_list();
    for (const auto& n : sig.names) varnames.append(py::text(n.c_str()));
    int flags = CO_OPTIMIZED_ | CO_NEWLOCALS_;
    if (!sig.varargs_name.empty()) {
        varnames.append(py::text(sig.varargs_name.c_str()));
        flags |= CO_VARARGS_;
    }
    if (!sig.varkw_name.empty()) {
        varnames.append(py::text(sig.varkw_name.c_str()));
        flags |= CO_VARKEYWORDS_;
    }
    if (fd.kind == FunctionKind::coroutine) flags |= CO_COROUTINE_;
    if (fd.kind == FunctionKind::async_gen) flags |= CO_ASYNC_GENERATOR_;
    nb::dict kw = py::new_dict();
    kw["co_argcount"] = sig.n_positional;
    kw["co_posonlyargcount"] = sig.n_posonly;
    kw["co_kwonlyargcount"] = (int)sig.names.size() - sig.n_positional;
    kw["co_nlocals"] = nb::len(varnames);
    kw["co_varnames"] = nb::tuple(varnames);
    kw["co_flags"] = flags;
    kw["co_qualname"] = py::text(fd.qualname.c_str());
    return code.attr("replace")(**kw);
}

// "name(a, b=1, *args, c='x', **kw)\n--\n\n": the interpreter's form of a
// builtin's signature, which inspect reads. A method's first parameter is
// its `$self`: inspect leaves it out of a bound method's signature.
std::string text_signature(const FunctionData& fd, bool bound) {
    const Signature& sig = fd.sig;
    std::string out = fd.def_name;
    size_t dot = out.rfind('.');
    if (dot != std::string::npos) out = out.substr(dot + 1);
    out += '(';
    auto add = [&](const std::string& part) {
        if (out.back() != '(') out += ", ";
        out += part;
    };
    for (size_t i = 0; i < sig.names.size(); ++i) {
        if ((int)i == sig.n_positional) add(sig.varargs_name.empty() ? "*" : "*" + sig.varargs_name);
        std::string part = (bound && i == 0 ? "$" : "") + sig.names[i];
        if (sig.defaults[i].is_valid()) part += "=" + utf8(py::check(PyObject_Repr(sig.defaults[i].ptr())).ptr());
        add(part);
        if (sig.n_posonly > 0 && (int)i + 1 == sig.n_posonly) add("/");
    }
    if ((size_t)sig.n_positional == sig.names.size() && !sig.varargs_name.empty()) add("*" + sig.varargs_name);
    if (!sig.varkw_name.empty()) add("**" + sig.varkw_name);
    return out + ")\n--\n\n";
}

// A METH_FASTCALL | METH_KEYWORDS entry.
using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Sets the description the faces are made from: named `name`, entered
// through `entry`; `bound` for a face that passes the instance (or class) as
// the first argument.
void describe(FunctionData& fd, const std::string& name, FastEntry entry, bool bound) {
    fd.def_name = name;
    fd.def_doc = text_signature(fd, bound) + (fd.doc ? fd.doc : "");
    fd.def.ml_name = fd.def_name.c_str();
    fd.def.ml_meth = (PyCFunction)(void (*)(void))entry;
    fd.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    fd.def.ml_doc = fd.def_doc.c_str();
}

nb::object make_function(const FunctionInfo& info, FunctionKind kind, SyncImpl sync, AsyncImpl async,
                         AsyncGenImpl async_gen) {
    auto data = std::make_unique<FunctionData>();
    data->name = info.name;
    data->qualname = info.qualname.empty() ? info.name : info.qualname;
    data->name_object = py::text(data->name.c_str());
    data->qualname_object = py::text(data->qualname.c_str());
    data->module = info.module;
    data->module_object = info.module.empty() ? nb::none() : nb::object(py::text(info.module.c_str()));
    data->sig = Signature::parse(info.signature);
    data->kind = kind;
    data->sync = std::move(sync);
    data->async = std::move(async);
    data->async_gen = std::move(async_gen);
    data->doc = info.doc;
    // The function object's own face names it in profiles: by its qualified
    // name. The other faces take its plain name.
    describe(*data, data->qualname, holder_call, false);

    PyTypeObject* tp = function_type();
    auto* fo = (FunctionObject*)tp->tp_alloc(tp, 0);
    if (!fo) py::raise_current();
    fo->vectorcall = function_vectorcall;  // this copy's: it reads this copy's main thread
    py::NativeScope::remember_main_thread();
    fo->data = data.release();
    fo->dict = nullptr;
    nb::object result = nb::steal((PyObject*)fo);

    nb::dict dict = py::new_dict();
    dict["__module__"] = fo->data->module_object;
    dict["__doc__"] = info.doc ? nb::object(py::text(info.doc)) : nb::none();
    dict["__annotations__"] = py::new_dict();
    if (kind == FunctionKind::coroutine) {
        // asyncio.iscoroutinefunction on every version; inspect's marker from 3.12 on.
        dict["_is_coroutine"] = py::import_attr("asyncio.coroutines", "_is_coroutine");
        nb::object inspect = py::import("inspect");
        if (nb::hasattr(inspect, "_is_coroutine_mark"))
            dict["_is_coroutine_marker"] = inspect.attr("_is_coroutine_mark");
    }
    fo->dict = dict.release().ptr();
    return result;
}

FunctionData& data_of(nb::handle function) {
    return *((FunctionObject*)function.ptr())->data;
}

// --- entries for the life of the process -----------------------------------------------
//
// A module's function (whose __self__ is the module, as for the standard
// library's) and a method descriptor (whose __self__ is the instance) pass
// no function object to their C entry: each such function gets an entry of
// its own, which finds its data here. The functions a module makes when it
// is set up take them; one that finds none left keeps its function object,
// which works the same but is not seen by profilers.
constexpr int kEntries = 256;
struct Entry {
    const FunctionData* data;
    bool bound;  // the face passes the instance (or class) as the first argument
};
Entry entries[kEntries];
int entries_taken = 0;

template <int I>
PyObject* entry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Entry& e = entries[I];
    return call_function(*e.data, e.bound ? self : nullptr, args, (size_t)nargs, kwnames);
}

template <int... I>
constexpr std::array<FastEntry, sizeof...(I)> make_entry_calls(std::integer_sequence<int, I...>) {
    return {entry_call<I>...};
}
constexpr auto entry_calls = make_entry_calls(std::make_integer_sequence<int, kEntries>());

// Gives `function` (a plain function object) an entry for the life of the
// process; false when none is left.
bool take_entry(nb::handle function, bool bound) {
    if (entries_taken == kEntries) return false;
    FunctionData& fd = data_of(function);
    Py_INCREF(function.ptr());  // kept with its entry
    entries[entries_taken] = {&fd, bound};
    describe(fd, fd.name, entry_calls[(size_t)entries_taken++], bound);
    return true;
}

nb::object builtin(PyMethodDef* def, nb::handle self, nb::handle module) {
    return py::check(PyCFunction_NewEx(def, self.ptr(), module.ptr()));
}

// The faces of a plain function.

// A method of `cls`: a method descriptor.
nb::object method_face(nb::handle cls, nb::handle function) {
    if (!take_entry(function, true)) return nb::borrow(function);
    return py::check(PyDescr_NewMethod((PyTypeObject*)cls.ptr(), &data_of(function).def));
}

// A static method of `cls`: a builtin whose __self__ is the class.
nb::object static_face(nb::handle cls, nb::handle function) {
    nb::object f = take_entry(function, false) ? builtin(&data_of(function).def, cls, data_of(function).module_object)
                                               : nb::borrow(function);
    return py::check(PyStaticMethod_New(f.ptr()));
}

// A class method of `cls`: a class method descriptor.
nb::object classmethod_face(nb::handle cls, nb::handle function) {
    if (!take_entry(function, true)) return py::check(PyClassMethod_New(function.ptr()));
    return py::check(PyDescr_NewClassMethod((PyTypeObject*)cls.ptr(), &data_of(function).def));
}

// A module's function: a builtin whose __self__ is the module.
nb::object module_face(nb::handle module, nb::handle function) {
    if (!take_entry(function, false)) return nb::borrow(function);
    return builtin(&data_of(function).def, module, data_of(function).module_object);
}

}  // namespace

void create_function_type(SharedTypes& types) {
    types.function = (PyTypeObject*)PyType_FromSpec(&function_spec);
    if (!types.function) py::raise_current();
}

namespace detail {

nb::object make_sync(const FunctionInfo& info, SyncImpl impl) {
    return make_function(info, FunctionKind::sync, std::move(impl), {}, {});
}

nb::object module_function(nb::handle module, nb::object function) {
    return module_face(module, function);
}

nb::object method_of(nb::handle cls, nb::object function) {
    return method_face(cls, function);
}

nb::object static_method_of(nb::handle cls, nb::object function) {
    return static_face(cls, function);
}

nb::object make_async(const FunctionInfo& info, AsyncImpl impl) {
    return make_function(info, FunctionKind::coroutine, {}, std::move(impl), {});
}

nb::object make_async_gen(const FunctionInfo& info, AsyncGenImpl impl) {
    return make_function(info, FunctionKind::async_gen, {}, {}, std::move(impl));
}

nb::object set_on(nb::handle module, const char* name, nb::object f) {
    nb::setattr(module, name, f);
    return f;
}

}  // namespace detail

std::string module_name(nb::handle module) {
    return nb::cast<std::string>(module.attr("__name__"));
}

nb::object super(nb::handle cls, nb::handle self) {
    PyObject* s = PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls.ptr(), self.ptr(), nullptr);
    if (!s) py::raise_current();
    return nb::steal(s);
}

// ---------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(nb::handle module, const char* name, std::initializer_list<nb::handle> bases,
                           const char* doc)
    : module_(module), name_(name), module_name_(module_name(module)), doc_(doc) {
    nb::list b = py::new_list();
    for (nb::handle h : bases) b.append(h);
    bases_ = nb::tuple(b);
}

ClassBuilder::ClassBuilder(nb::handle module, const char* name, const std::vector<nb::object>& bases, const char* doc)
    : module_(module), name_(name), module_name_(module_name(module)), doc_(doc) {
    nb::list b = py::new_list();
    for (const nb::object& h : bases) b.append(h);
    bases_ = nb::tuple(b);
}

FunctionInfo ClassBuilder::info(const char* name, const char* signature, const char* doc) const {
    return {name, signature, doc, qualname(name), module_name_};
}

ClassBuilder& ClassBuilder::add(const char* name, nb::object member) {
    members_.emplace_back(name, std::move(member));
    return *this;
}

ClassBuilder& ClassBuilder::add_static(const char* name, nb::object f) {
    PyObject* wrapped = PyStaticMethod_New(f.ptr());
    if (!wrapped) py::raise_current();
    return add(name, nb::steal(wrapped));
}

ClassBuilder& ClassBuilder::add_classmethod(const char* name, nb::object f) {
    PyObject* wrapped = PyClassMethod_New(f.ptr());
    if (!wrapped) py::raise_current();
    return add(name, nb::steal(wrapped));
}

ClassBuilder& ClassBuilder::add_plain(const char* name, Face face, nb::object function) {
    // The namespace holds the function object meanwhile: it binds as a
    // method, so a metaclass sees what a class statement would give it.
    if (face == Face::method) add(name, function);
    if (face == Face::static_method) add_static(name, function);
    if (face == Face::class_method) add_classmethod(name, function);
    plain_.push_back({name, face, function, members_.back().second});
    return *this;
}

void ClassBuilder::give_faces(nb::handle cls) {
    nb::object own = py::getattr(cls, py::intern("__dict__"));
    for (const Plain& p : plain_) {
        nb::object name = py::text(p.name.c_str());
        if (!py::get(own, name).is(p.member)) continue;  // the metaclass made it something else: kept
        // The type's slots call its special methods from C, where the
        // interpreter reports no call: these stay function objects, which
        // report their calls themselves.
        if (p.face == Face::method && p.name.starts_with("__") && p.name.ends_with("__")) continue;
        nb::object face = p.face == Face::method          ? method_face(cls, p.function)
                          : p.face == Face::static_method ? static_face(cls, p.function)
                                                          : classmethod_face(cls, p.function);
        py::setattr(cls, name, face);
    }
}

ClassBuilder& ClassBuilder::add_property(const char* name, nb::object fget, nb::object fset, const char* doc) {
    return add(name, nb::borrow((PyObject*)&PyProperty_Type)(fget, fset, nb::none(),
                                                             doc ? nb::object(py::text(doc)) : nb::none()));
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    members_.emplace_back(name, nb::borrow(value));
    return *this;
}

ClassBuilder& ClassBuilder::keyword(const char* name, nb::handle value) {
    keywords_[name] = value;
    return *this;
}

ClassBuilder& ClassBuilder::relies_on(std::initializer_list<const char*> names) {
    for (const char* name : names) relied_on_.emplace_back(name);
    return *this;
}

namespace {

// What a class made here must still resolve to.
struct Built {
    PyTypeObject* type;  // kept alive by `expected`'s owner below
    nb::object cls;
    std::vector<std::pair<nb::object, nb::object>> expected;  // name, value (invalid: absent)
    bool verdict = true;
    // The state of the type the verdict was worked out for.
#if PY_VERSION_HEX >= 0x030C0000
    unsigned long epoch = 0;
    bool watched = false;
    int rewatched = 0;
#else
    unsigned int tag = 0;
#endif
};

std::vector<Built*>& built_classes() {
    static auto* all = new std::vector<Built*>();
    return *all;
}

// The type's own dict, as its __dict__ proxy reads.
nb::object dict_of(nb::handle cls) {
    PyObject* d = PyObject_GetAttrString(cls.ptr(), "__dict__");
    if (!d) py::raise_current();
    return nb::steal(d);
}

// What `name` resolves to along the type's __mro__, as attribute lookup on the
// type finds it before any descriptor protocol; invalid when nothing defines it.
nb::object resolve(nb::handle cls, nb::handle name) {
    PyObject* mro = PyObject_GetAttrString(cls.ptr(), "__mro__");
    if (!mro) py::raise_current();
    nb::object held = nb::steal(mro);
    PyObject* seq = PySequence_Fast(mro, "__mro__");
    if (!seq) py::raise_current();
    nb::object items = nb::steal(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object d = dict_of(PySequence_Fast_GET_ITEM(seq, i));
        PyObject* v = PyObject_GetItem(d.ptr(), name.ptr());
        if (v) return nb::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise_current();
        PyErr_Clear();
    }
    return nb::object();
}

bool still_resolves(const Built& b) {
    for (const auto& [name, value] : b.expected) {
        nb::object now = resolve(b.cls, name);
        if (now.ptr() != value.ptr()) return false;
    }
    return true;
}

#if PY_VERSION_HEX >= 0x030C0000
// One watcher for this module's classes: any report of a modified type makes
// every kept verdict stale (modifications are rare; the next check redoes it).
int type_watcher = -2;  // -2: not asked yet; -1: none to be had
unsigned long modifications = 1;

int on_type_modified(PyTypeObject*) {
    ++modifications;
    return 0;
}

// A type the interpreter had to re-tag this often may run out of tags, and a
// type without a tag is not reported when modified.
constexpr int MAX_REWATCH = 256;

bool check(Built& b) {
    if (b.watched && b.epoch == modifications) return b.verdict;
    if (type_watcher == -2) {
        type_watcher = PyType_AddWatcher(on_type_modified);
        if (type_watcher < 0) PyErr_Clear();
    }
    b.verdict = still_resolves(b);
    b.watched = false;
    if (type_watcher >= 0 && b.rewatched < MAX_REWATCH) {
        // Watching gives the type (and its bases) a version tag again, so
        // that its next modification is reported.
        if (PyType_Watch(type_watcher, b.cls.ptr()) == 0) {
            ++b.rewatched;
            b.watched = true;
            b.epoch = modifications;
        } else {
            PyErr_Clear();
        }
    }
    return b.verdict;
}
#else
unsigned int version_tag(PyTypeObject* type) {
    return (PyType_GetFlags(type) & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

bool check(Built& b) {
    unsigned int tag = version_tag(b.type);
    if (tag != 0 && tag == b.tag) return b.verdict;
    if (tag == 0) {
        // A lookup of a name in the type itself (not a data descriptor of its
        // metaclass) gives it, and its bases, a tag again.
        PyObject* v = PyObject_GetAttrString(b.cls.ptr(), "__init__");
        if (!v) py::raise_current();
        Py_DECREF(v);
        tag = version_tag(b.type);
    }
    b.verdict = still_resolves(b);
    // Kept only when nothing changed the type while it was checked.
    b.tag = version_tag(b.type) == tag ? tag : 0;
    return b.verdict;
}
#endif

void record_built(nb::handle cls, const std::vector<std::pair<std::string, nb::object>>& members,
                  const std::vector<std::string>& relied_on) {
    if (!PyType_Check(cls.ptr())) return;
    auto* b = new Built{(PyTypeObject*)cls.ptr(), nb::borrow(cls), {}};
    nb::object own = dict_of(cls);
    for (const auto& [key, value] : members) {
        nb::str name(key.c_str());
        // What the class statement left in the dict (a metaclass may have
        // turned it into something else).
        PyObject* v = PyObject_GetItem(own.ptr(), name.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise_current();
            PyErr_Clear();
            continue;
        }
        b->expected.emplace_back(name, nb::steal(v));
    }
    for (const std::string& key : relied_on) {
        nb::str name(key.c_str());
        b->expected.emplace_back(name, resolve(cls, name));
    }
    built_classes().push_back(b);
}

}  // namespace

bool as_built(nb::handle type) {
    // A hot path asks about a few classes in turn (record, formatter,
    // handler): the recent ones are found by the type's address.
    static Built* recent[4] = {};
    static unsigned next = 0;
    for (Built* r : recent)
        if (r && (PyObject*)r->type == type.ptr()) return check(*r);
    Built* b = nullptr;
    for (Built* c : built_classes())
        if ((PyObject*)c->type == type.ptr()) {
            b = c;
            break;
        }
    if (!b) return false;
    recent[next++ & 3] = b;
    return check(*b);
}

nb::object ClassBuilder::finish() {
    auto members = std::make_shared<std::vector<std::pair<std::string, nb::object>>>(std::move(members_));
    std::string module_name = module_name_, name = name_;
    const char* doc = doc_;
    nb::object body = function({"exec_body", "ns"}, [members, module_name, name, doc](nb::handle ns) {
        ns["__module__"] = py::text(module_name.c_str());
        ns["__qualname__"] = py::text(name.c_str());
        if (doc) ns["__doc__"] = py::text(doc);
        for (auto& [key, value] : *members) ns[key.c_str()] = value;
    });
    nb::object cls = py::import_attr("types", "new_class")(py::text(name_.c_str()), bases_, keywords_, body);
    if (PyType_Check(cls.ptr())) give_faces(cls);
    record_built(cls, *members, relied_on_);
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

}  // namespace core
