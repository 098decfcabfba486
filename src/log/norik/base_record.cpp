// The standard record's fields, set natively.
//
// The standard record constructor is plain Python that reads a handful of
// module-level names of the logging, time, os, threading and multiprocessing
// modules. While all of those are the interpreter's own, the fields it sets
// are computed here, in the same order and with the same values; as soon as
// any of them was replaced (a test patching os.getpid, a caller replacing
// time.time), or an argument is unusual, the interpreter's constructor runs
// instead. At import the result of both ways is compared once on a sample
// record; an interpreter whose constructor sets other fields or another order
// always gets its own constructor.
#include "log/norik/norik.hpp"

#include "core/module.hpp"
#include "log/norik/names.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

namespace vyrex::norik {

namespace {

// The interpreter's own objects that the fast path stands in for, taken at import.
struct Originals {
    core::Kept logging, LogRecord, LogRecord_init, time_fn, getLevelName, basename, splitext, getpid, get_ident,
        current_thread, thread_name, mp_current_process, process_name, mp_process_module, mapping, cache_token;
    bool enabled = false;
};

Originals& orig() {
    static Originals* o = new Originals();
    return *o;
}

// os.getpid(), cached until a fork.
long cached_pid = -1;
core::Kept cached_pid_object;
core::Kept path_names;  // path text -> (filename, module)

void forget_pid() {
    cached_pid = -1;
}

// Borrowed entry of a module's namespace, or null (no error set) when the
// object is not a module or has no such entry.
PyObject* module_item(PyObject* module, nb::handle name) {
    if (!module || !PyModule_CheckExact(module)) return nullptr;
    PyObject* d = PyModule_GetDict(module);
    PyObject* v = PyDict_GetItemWithError(d, name.ptr());
    if (!v) PyErr_Clear();
    return v;
}

int truth(PyObject* value) {
    return value ? PyObject_IsTrue(value) : -1;
}

// filename and module of a path text, worked out once per path by the
// interpreter's own os.path functions (they depend on the text alone).
bool file_and_module(PyObject* pathname, PyObject** filename, PyObject** module) {
    if (!path_names.is_valid()) path_names = core::py::new_dict();
    PyObject* cache = path_names.ptr();
    PyObject* hit = PyDict_GetItemWithError(cache, pathname);
    if (!hit) {
        if (PyErr_Occurred()) return false;
        PyObject* base = PyObject_CallOneArg(orig().basename.ptr(), pathname);
        if (!base) return false;
        PyObject* split = PyObject_CallOneArg(orig().splitext.ptr(), base);
        if (!split) {
            Py_DECREF(base);
            return false;
        }
        if (!PyTuple_CheckExact(split) || PyTuple_GET_SIZE(split) != 2) {
            Py_DECREF(base);
            Py_DECREF(split);
            return false;
        }
        PyObject* pair = PyTuple_Pack(2, base, PyTuple_GET_ITEM(split, 0));
        Py_DECREF(base);
        Py_DECREF(split);
        if (!pair) return false;
        if (PyDict_GET_SIZE(cache) > 1024) PyDict_Clear(cache);
        int r = PyDict_SetItem(cache, pathname, pair);
        Py_DECREF(pair);
        if (r < 0) return false;
        hit = pair;  // the cache holds it
    }
    *filename = Py_NewRef(PyTuple_GET_ITEM(hit, 0));
    *module = Py_NewRef(PyTuple_GET_ITEM(hit, 1));
    return true;
}

// `obj.name` of a thread or process object: its `_name` when the class's
// `name` is the library's own property, else the attribute as Python reads it.
// The class's `name` is the library's property: decided once per state of
// the class (its version tag, which any change to it or its bases resets).
struct KnownClass {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    bool plain = false;
};

unsigned int version_tag(PyTypeObject* type) {
    return (PyType_GetFlags(type) & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

PyObject* name_of(PyObject* obj, nb::handle library_property, KnownClass& known) {
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int tag = version_tag(type);
    bool plain;
    if (tag != 0 && known.type == type && known.tag == tag) {
        plain = known.plain;
    } else {
        PyObject* prop = PyObject_GetAttr((PyObject*)type, names().name.ptr());
        if (!prop) return nullptr;
        plain = prop == library_property.ptr();
        Py_DECREF(prop);
        // Kept only when the lookup left the class with a tag it had before.
        tag = version_tag(type);
        known = {tag ? type : nullptr, tag, plain};
    }
    if (plain) {
        PyObject* d = PyObject_GenericGetDict(obj, nullptr);
        if (!d) return nullptr;
        PyObject* v = PyDict_GetItemWithError(d, names()._name.ptr());
        Py_XINCREF(v);
        Py_DECREF(d);
        if (v || PyErr_Occurred()) return v;
    }
    return PyObject_GetAttr(obj, names().name.ptr());
}

// isinstance(value, collections.abc.Mapping). For the interpreter's plain
// value types the answer depends on the type alone and changes only when a
// class is registered with an ABC, which moves abc.get_cache_token().
int is_mapping_instance(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    bool plain = type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
                 type == &PyTuple_Type || type == &PyList_Type || type == &PyBool_Type || value == Py_None;
    if (!plain) return PyObject_IsInstance(value, orig().mapping.ptr());
    static PyTypeObject* types[8] = {};
    static int answers[8] = {};
    static core::Kept token;
    PyObject* now = PyObject_CallNoArgs(orig().cache_token.ptr());
    if (!now) return -1;
    int same = token.is_valid() ? PyObject_RichCompareBool(now, token.ptr(), Py_EQ) : 0;
    if (same < 0) {
        Py_DECREF(now);
        return -1;
    }
    if (!same) {
        token = now;
        for (auto& t : types) t = nullptr;
    }
    Py_DECREF(now);
    for (int i = 0; i < 8; ++i)
        if (types[i] == type) return answers[i];
    int r = PyObject_IsInstance(value, orig().mapping.ptr());
    if (r < 0) return r;
    for (int i = 0; i < 8; ++i)
        if (!types[i]) {
            types[i] = type;
            answers[i] = r;
            break;
        }
    return r;
}

struct Fields {
    static constexpr int N = 21;
    PyObject* values[N] = {};
    int count = 0;
    ~Fields() {
        for (int i = 0; i < count; ++i) Py_XDECREF(values[i]);
    }
    void add(PyObject* v) { values[count++] = v; }  // steals
};

// The field names, in the order the constructor sets them.
const char* const FIELD_NAMES[] = {"name",        "msg",     "args",     "levelname",       "levelno",    "pathname",
                                   "filename",    "module",  "exc_info", "exc_text",        "stack_info", "lineno",
                                   "funcName",    "created", "msecs",    "relativeCreated", "thread",     "threadName",
                                   "processName", "process", "taskName"};

#if PY_VERSION_HEX >= 0x030C0000
constexpr int FIELD_COUNT = 21;
#else
constexpr int FIELD_COUNT = 20;
#endif

// The current time as time.time() / time.time_ns() gives it.
bool now_ns(long long& ns) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    ns = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return true;
}

// Computes every field; false (with or without an error set) when the
// interpreter's constructor has to run instead.
bool compute(PyObject* const* a, Py_ssize_t n, Fields& f) {
    const Originals& o = orig();
    PyObject* logging = o.logging.ptr();
    PyObject* ld = PyModule_GetDict(logging);
    auto lget = [&](nb::handle name) -> PyObject* {
        PyObject* v = PyDict_GetItemWithError(ld, name.ptr());
        if (!v) PyErr_Clear();
        return v;
    };
    PyObject* name = a[0];
    PyObject* level = a[1];
    PyObject* pathname = a[2];
    PyObject* lineno = a[3];
    PyObject* msg = a[4];
    PyObject* args = a[5];
    PyObject* exc_info = a[6];
    PyObject* func = n > 7 ? a[7] : Py_None;
    PyObject* sinfo = n > 8 ? a[8] : Py_None;

    // The names the constructor reads, all still the interpreter's own.
    PyObject* time_mod = lget(names().time);
#if PY_VERSION_HEX >= 0x030D0000
    if (module_item(time_mod, names().time_ns) != o.time_fn.ptr()) return false;
#else
    if (module_item(time_mod, names().time) != o.time_fn.ptr()) return false;
#endif
    if (lget(names().getLevelName) != o.getLevelName.ptr()) return false;
    PyObject* os_mod = lget(names().os);
    PyObject* os_path = module_item(os_mod, names().path);
    if (module_item(os_path, names().basename) != o.basename.ptr() ||
        module_item(os_path, names().splitext) != o.splitext.ptr())
        return false;
    PyObject* threading = lget(names().threading);
    PyObject* level_names = lget(names()._levelToName);
    PyObject* start_time = lget(names()._startTime);
    PyObject* abc = module_item(lget(names().collections), names().abc);
    if (!level_names || !PyDict_CheckExact(level_names) || !start_time || !abc ||
        module_item(abc, names().Mapping) != o.mapping.ptr())
        return false;

    long long ns;
    if (!now_ns(ns)) return false;

    // args: a lone non-empty mapping stands for the arguments.
    if (!PyTuple_CheckExact(args)) return false;
    if (PyTuple_GET_SIZE(args) == 1) {
        PyObject* first = PyTuple_GET_ITEM(args, 0);
        int is_mapping = PyDict_CheckExact(first) ? 1 : is_mapping_instance(first);
        if (is_mapping < 0) return false;
        if (is_mapping) {
            int t = PyObject_IsTrue(first);
            if (t < 0) return false;
            if (t) args = first;
        }
    }
    if (!PyLong_CheckExact(level)) return false;
    PyObject* levelname = PyDict_GetItemWithError(level_names, level);
    if (!levelname) return false;  // a level without a name: the interpreter words it
    if (!PyUnicode_CheckExact(pathname)) return false;
    PyObject *filename, *module;
    if (!file_and_module(pathname, &filename, &module)) return false;

    f.add(Py_NewRef(name));
    f.add(Py_NewRef(msg));
    f.add(Py_NewRef(args));
    f.add(Py_NewRef(levelname));
    f.add(Py_NewRef(level));
    f.add(Py_NewRef(pathname));
    f.add(filename);
    f.add(module);
    f.add(Py_NewRef(exc_info));
    f.add(Py_NewRef(Py_None));
    f.add(Py_NewRef(sinfo));
    f.add(Py_NewRef(lineno));
    f.add(Py_NewRef(func));

    // created, msecs, relativeCreated, computed as the interpreter computes them.
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyLong_CheckExact(start_time)) return false;
    int overflow = 0;
    long long start_ns = PyLong_AsLongLongAndOverflow(start_time, &overflow);
    if (overflow || (start_ns == -1 && PyErr_Occurred()) || ns < 0) {
        PyErr_Clear();
        return false;
    }
    double created = (double)ns / 1e9;
    double msecs = (double)((ns % 1000000000LL) / 1000000LL);
    if (msecs == 999.0 && (long long)created != ns / 1000000000LL) msecs = 0.0;
    double relative = (double)(ns - start_ns) / 1e6;
#else
    if (!PyFloat_CheckExact(start_time)) return false;
    double created = ns % 1000000000LL == 0 ? (double)(ns / 1000000000LL) : (double)ns / 1e9;
    double whole = std::trunc(created);
    if (std::fabs(whole) >= 9.2e18) return false;
    double msecs = (double)(long long)((created - (double)(long long)whole) * 1000);
    double relative = (created - PyFloat_AS_DOUBLE(start_time)) * 1000;
#endif
    PyObject* v;
    if (!(v = PyFloat_FromDouble(created))) return false;
    f.add(v);
    if (!(v = PyFloat_FromDouble(msecs))) return false;
    f.add(v);
    if (!(v = PyFloat_FromDouble(relative))) return false;
    f.add(v);

    // thread and threadName
    int log_threads = truth(lget(names().logThreads));
    if (log_threads < 0) return false;
    if (log_threads) {
        if (module_item(threading, names().get_ident) != o.get_ident.ptr() ||
            module_item(threading, names().current_thread) != o.current_thread.ptr())
            return false;
        PyObject* ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
        if (!ident) return false;
        f.add(ident);
        PyObject* active = module_item(threading, names()._active);
        PyObject* thread = active && PyDict_CheckExact(active) ? PyDict_GetItemWithError(active, ident) : nullptr;
        if (!thread) return false;  // a thread the module does not know: current_thread() makes a dummy
        static KnownClass thread_class;
        PyObject* thread_name = name_of(thread, o.thread_name, thread_class);
        if (!thread_name) return false;
        f.add(thread_name);
    } else {
        f.add(Py_NewRef(Py_None));
        f.add(Py_NewRef(Py_None));
    }

    // processName: the library's own lookup swallows any error of it.
    int log_mp = truth(lget(names().logMultiprocessing));
    if (log_mp < 0) return false;
    if (!log_mp) {
        f.add(Py_NewRef(Py_None));
    } else {
        PyObject* sys_modules = module_item(lget(names().sys), names().modules);
        if (!sys_modules || !PyDict_CheckExact(sys_modules)) return false;
        PyObject* mp = PyDict_GetItemWithError(sys_modules, names().multiprocessing.ptr());
        if (!mp && PyErr_Occurred()) return false;
        if (!mp || mp == Py_None) {
            PyObject* main_name = PyUnicode_FromString("MainProcess");
            if (!main_name) return false;
            f.add(main_name);
        } else {
            if (module_item(mp, names().current_process) != o.mp_current_process.ptr()) return false;
            PyObject* current = module_item(o.mp_process_module.ptr(), names()._current_process);
            if (!current) return false;
            static KnownClass process_class;
            PyObject* process_name = name_of(current, o.process_name, process_class);
            if (!process_name) return false;
            f.add(process_name);
        }
    }

    // process
    int log_processes = truth(lget(names().logProcesses));
    if (log_processes < 0) return false;
    if (log_processes) {
        if (module_item(os_mod, names().getpid) != o.getpid.ptr()) return false;
        if (cached_pid < 0) {
            long pid = (long)getpid();
            PyObject* value = PyLong_FromLong(pid);
            if (!value) return false;
            cached_pid_object = value;
            Py_DECREF(value);
            cached_pid = pid;
        }
        f.add(Py_NewRef(cached_pid_object.ptr()));
    } else {
        f.add(Py_NewRef(Py_None));
    }

#if PY_VERSION_HEX >= 0x030C0000
    // taskName: the running task's name. Without a running loop asking for the
    // current task fails, which the constructor turns into none.
    int log_tasks = truth(lget(names().logAsyncioTasks));
    if (log_tasks < 0) return false;
    if (log_tasks) {
        PyObject* sys_modules = module_item(lget(names().sys), names().modules);
        if (!sys_modules || !PyDict_CheckExact(sys_modules)) return false;
        PyObject* asyncio = PyDict_GetItemWithError(sys_modules, names().asyncio.ptr());
        if (!asyncio && PyErr_Occurred()) return false;
        if (asyncio && asyncio != Py_None) {
            PyObject* native = PyDict_GetItemWithError(sys_modules, names()._asyncio.ptr());
            PyObject* current_task = module_item(native, names().current_task);
            PyObject* running_loop = module_item(native, names()._get_running_loop);
            if (!current_task || !running_loop || module_item(asyncio, names().current_task) != current_task)
                return false;
            PyObject* loop = PyObject_CallNoArgs(running_loop);
            if (!loop) return false;
            bool running = loop != Py_None;
            Py_DECREF(loop);
            if (running) return false;  // the interpreter asks the loop for its task
        }
    }
    f.add(Py_NewRef(Py_None));
#endif
    return f.count == FIELD_COUNT;
}

}  // namespace

namespace {

PyObject* const* field_keys() {
    static PyObject* const* keys = [] {
        auto* k = new PyObject*[Fields::N];
        for (int i = 0; i < Fields::N; ++i) k[i] = core::py::intern(FIELD_NAMES[i]).ptr();
        return k;
    }();
    return keys;
}

}  // namespace

nb::object base_fields_template() {
    nb::dict fields = core::py::new_dict();
    for (int i = 0; i < FIELD_COUNT; ++i) fields[nb::handle(field_keys()[i])] = nb::none();
    return std::move(fields);
}

int base_field_count() {
    return FIELD_COUNT;
}

PyObject* const* base_field_names() {
    return field_keys();
}

bool base_record_values(PyObject* const* args, Py_ssize_t nargs, nb::object* values) {
    if (!orig().enabled || nargs < 7 || nargs > 9) return false;
    // LogRecord.__init__ itself may have been replaced.
    PyObject* init = PyObject_GetAttr(orig().LogRecord.ptr(), names().dunder_init.ptr());
    if (!init) core::py::raise_current();
    Py_DECREF(init);
    if (init != orig().LogRecord_init.ptr()) return false;
    Fields f;
    if (!compute(args, nargs, f)) {
        PyErr_Clear();
        return false;
    }
    for (int i = 0; i < FIELD_COUNT; ++i) {
        values[i] = nb::steal(f.values[i]);
        f.values[i] = nullptr;
    }
    return true;
}

bool init_base_record(nb::handle self, PyObject* const* args, Py_ssize_t nargs, PyObject* into) {
    nb::object values[Fields::N];
    if (!base_record_values(args, nargs, values)) return false;
    PyObject* const* keys = field_keys();
    for (int i = 0; i < FIELD_COUNT; ++i) {
        // Into the caller's mapping, or as the constructor writes them: plain attribute writes.
        int r = into ? PyDict_SetItem(into, keys[i], values[i].ptr())
                     : PyObject_SetAttr(self.ptr(), keys[i], values[i].ptr());
        if (r < 0) core::py::raise_current();
    }
    return true;
}

void setup_base_record() {
    Originals& o = orig();
    nb::object logging = core::py::import("logging");
    o.logging = logging;
    nb::object cls = core::py::import_attr("logging", "LogRecord");
    o.LogRecord = cls;
    o.LogRecord_init = nb::object(o.LogRecord->attr("__init__"));
#if PY_VERSION_HEX >= 0x030D0000
    o.time_fn = core::py::import_attr("time", "time_ns");
#else
    o.time_fn = core::py::import_attr("time", "time");
#endif
    o.getLevelName = nb::object(o.logging->attr("getLevelName"));
    o.basename = core::py::import_attr("os.path", "basename");
    o.splitext = core::py::import_attr("os.path", "splitext");
    o.getpid = core::py::import_attr("os", "getpid");
    o.get_ident = core::py::import_attr("threading", "get_ident");
    o.current_thread = core::py::import_attr("threading", "current_thread");
    o.thread_name = nb::object(core::py::import_attr("threading", "Thread").attr("__dict__")["name"]);
    o.mp_process_module = core::py::import("multiprocessing.process");
    o.mp_current_process = core::py::import_attr("multiprocessing", "current_process");
    o.process_name =
        nb::object(core::py::import_attr("multiprocessing.process", "BaseProcess").attr("__dict__")["name"]);
    o.mapping = core::py::import_attr("collections.abc", "Mapping");
    o.cache_token = core::py::import_attr("abc", "get_cache_token");
    pthread_atfork(nullptr, nullptr, forget_pid);

    // One record made both ways: the fast path stays on only when it sets
    // the same fields in the same order with the same values.
    o.enabled = true;
    nb::object base_fields, our_fields;
    try {
        nb::object sample_args = nb::make_tuple("vyrex.check", 20, "/a/b/check.py", 7, "m %s", nb::make_tuple(1),
                                                nb::none(), "f", nb::none());
        nb::object theirs = nb::steal(PyObject_CallObject(o.LogRecord.ptr(), sample_args.ptr()));
        if (!theirs.is_valid()) core::py::raise_current();
        auto* ours_type = (PyTypeObject*)o.LogRecord.ptr();
        nb::object ours = nb::steal(ours_type->tp_new(ours_type, nb::tuple().ptr(), nullptr));
        if (!ours.is_valid()) core::py::raise_current();
        std::vector<PyObject*> items;
        for (nb::handle h : sample_args) items.push_back(h.ptr());
        bool done = init_base_record(ours, items.data(), (Py_ssize_t)items.size(), nullptr);
        nb::object theirs_dict = theirs.attr("__dict__"), ours_dict = ours.attr("__dict__");
        bool same = done && nb::list(theirs_dict).equal(nb::list(ours_dict));
        if (same)
            for (nb::handle key : nb::list(theirs_dict)) {
                std::string k = nb::cast<std::string>(key);
                if (k == "created" || k == "msecs" || k == "relativeCreated") {
                    same = same && Py_TYPE(theirs_dict[key].ptr()) == Py_TYPE(ours_dict[key].ptr());
                    continue;
                }
                same = same && nb::object(theirs_dict[key]).equal(ours_dict[key]);
            }
        o.enabled = same;
    } catch (nb::python_error&) {
        o.enabled = false;
    }
}

bool base_record_fast_path() {
    return orig().enabled;
}

}  // namespace vyrex::norik
