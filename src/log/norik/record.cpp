// Log records with the framework's line fields: sequence number, host name,
// tags, application name, severity and message name; a record whose message
// has several lines is written as one line part per line.
#include "log/norik/norik.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/module.hpp"
#include "log/norik/names.hpp"

namespace vyrex::norik {

namespace {

using core::py::call_method;
using core::py::instance_dict;

// next(LOG_SEQUENCE_COUNTER[process]): the counter of a new process id starts at 0.
// `quiet`, when given, is cleared unless the number came from an existing
// counter of the interpreter's own mapping and counter classes (no code of
// anyone else can have run while it was drawn).
nb::object next_seqnum(nb::handle process, bool* quiet = nullptr) {
    nb::object counters = core::py::global(state().module, "LOG_SEQUENCE_COUNTER");
    if (quiet && *quiet) {
        static const core::Kept defaultdict(core::py::import_attr("collections", "defaultdict"));
        static const core::Kept count(core::py::import_attr("itertools", "count"));
        PyObject* existing = Py_TYPE(counters.ptr()) == (PyTypeObject*)defaultdict.ptr()
                                 ? PyDict_GetItemWithError(counters.ptr(), process.ptr())
                                 : nullptr;
        if (!existing && PyErr_Occurred()) core::py::raise_current();
        *quiet = existing && Py_TYPE(existing) == (PyTypeObject*)count.ptr();
    }
    PyObject* counter = PyObject_GetItem(counters.ptr(), process.ptr());
    if (!counter) core::py::raise_current();
    PyObject* n = PyIter_Next(counter);
    Py_DECREF(counter);
    if (!n) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        core::py::raise_current();
    }
    return nb::steal(n);
}

bool more_than_one(nb::handle value) {
    nb::int_ one(1);
    int r = PyObject_RichCompareBool(value.ptr(), one.ptr(), Py_GT);
    if (r < 0) core::py::raise_current();
    return r != 0;
}

bool starts_with(nb::handle text, const char* prefix) {
    return core::py::truthy(text.attr(names().startswith)(prefix));
}

// Application name and, for Tcl loggers, message name of a logger name.
// Both depend on the name alone, so they are worked out once per name.
nb::object derive_names(nb::handle name) {
    static const char* const SECOND_COMPONENT[] = {"vyrex.", "norik_shared.", "regression.", "qmt_shared."};
    nb::object parts = name.attr(names().split)(".");
    nb::object app;
    nb::object tcl_msgname = nb::none();
    if (name.equal(core::py::text("__main__"))) {
        app = core::py::text("SCRIPT");
    } else if (starts_with(name, "vyrex.log.tcl.")) {
        app = core::py::text("TCL");
        tcl_msgname = parts[3].attr(names().upper)();
    } else if (starts_with(name, "vyrex.quorra.testscript.")) {
        app = core::py::text("SCRIPT");
    } else {
        app = parts[0];
        for (const char* prefix : SECOND_COMPONENT)
            if (starts_with(name, prefix)) {
                app = parts[1];
                break;
            }
    }
    return nb::make_tuple(app.attr(names().upper)(), tcl_msgname);
}

nb::object names_of(nb::handle name) {
    static const core::Kept cache{core::py::new_dict()};
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), name.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) core::py::raise_current();
    nb::object names = derive_names(name);
    if (PyDict_Size(cache.ptr()) > 4096) PyDict_Clear(cache.ptr());
    if (PyDict_SetItem(cache.ptr(), name.ptr(), names.ptr()) < 0) core::py::raise_current();
    return names;
}

// socket.gethostname(), done here unless a caller replaced it.
nb::object hostname() {
    nb::object gethostname = core::py::global(core::py::global(state().module, "socket"), names().gethostname);
    if (gethostname.ptr() != state().socket_gethostname.ptr()) return gethostname();
    if (PySys_Audit("socket.gethostname", nullptr) < 0) core::py::raise_current();
    char buf[1024];
    // A short system call: not worth dropping the interpreter lock for it.
    int res = ::gethostname(buf, (int)sizeof buf - 1);
    if (res < 0) return gethostname();  // the interpreter raises its own error
    buf[sizeof buf - 1] = '\0';
    // The name rarely changes: the text of the last one is reused while it is the same.
    static char last[sizeof buf] = {};
    static core::Kept last_text;
    if (last_text.is_valid() && strcmp(buf, last) == 0) return nb::borrow(last_text.get());
    PyObject* name = PyUnicode_DecodeFSDefault(buf);
    if (!name) core::py::raise_current();
    last_text = name;
    memcpy(last, buf, sizeof buf);
    return nb::steal(name);
}

// threading.active_count() > 1. The count is the sizes of the module's
// tables of running and starting threads, read here unless the function was
// replaced by a caller.
bool other_threads_alive() {
    nb::object threading = core::py::global(state().module, "threading");
    nb::object active_count = core::py::global(threading, names().active_count);
    if (active_count.ptr() == state().threading_active_count.ptr()) {
        PyObject* dict = PyModule_Check(threading.ptr()) ? PyModule_GetDict(threading.ptr()) : nullptr;
        PyObject* active = dict ? PyDict_GetItemWithError(dict, names()._active.ptr()) : nullptr;
        PyObject* limbo = dict ? PyDict_GetItemWithError(dict, names()._limbo.ptr()) : nullptr;
        if (active && limbo && PyDict_CheckExact(active) && PyDict_CheckExact(limbo))
            return PyDict_GET_SIZE(active) + PyDict_GET_SIZE(limbo) > 1;
        if (PyErr_Occurred()) core::py::raise_current();
    }
    return more_than_one(active_count());
}

nb::object severity_of(nb::handle levelname) {
    nb::object map = core::py::global(state().module, "NORIK_MSG_SEV_MAP");
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* sev = PyDict_GetItemWithError(map.ptr(), levelname.ptr());
        if (sev) return nb::borrow(sev);
        if (PyErr_Occurred()) core::py::raise_current();
        return map[names().INFO];
    }
    PyObject* sev = PyObject_CallMethodOneArg(map.ptr(), names().get.ptr(), levelname.ptr());
    if (!sev) core::py::raise_current();
    if (sev != Py_None) return nb::steal(sev);
    Py_DECREF(sev);
    return map[core::py::text("INFO")];
}

// ---------------------------------------------------------------------------
// NorikLogTags

// NorikLogTags(): the class adds no constructor to dict's.
nb::object new_tags() {
    auto* cls = (PyTypeObject*)state().NorikLogTags.ptr();
    static const core::Kept empty{nb::tuple()};
    PyObject* t = cls->tp_new(cls, empty.ptr(), nullptr);
    if (!t) core::py::raise_current();
    return nb::steal(t);
}

// type(tags)(**tags)
nb::object tags_copy(nb::handle tags) {
    nb::handle cls = (PyObject*)Py_TYPE(tags.ptr());
    if (cls.ptr() == state().NorikLogTags.ptr()) {
        bool text_keys = true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(tags.ptr(), &pos, &key, &value))
            if (!PyUnicode_Check(key)) text_keys = false;
        if (text_keys) {
            nb::object copy = new_tags();
            if (PyDict_Update(copy.ptr(), tags.ptr()) < 0) core::py::raise_current();
            return copy;
        }
    }
    PyObject* empty = PyTuple_New(0);
    PyObject* r = PyObject_Call(cls.ptr(), empty, tags.ptr());
    Py_DECREF(empty);
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) core::py::raise_current();
}

void define_tags() {
    core::ClassBuilder b(state().module, "NorikLogTags", {nb::handle((PyObject*)&PyDict_Type)});
    b.def("__str__", "self", [](nb::handle self) { return tags_str(self); });
    b.def("copy", "self", [](nb::handle self) { return tags_copy(self); });
    state().NorikLogTags = b.finish();
}

// ---------------------------------------------------------------------------
// NorikLogRecordPart

// A fresh object's attributes are installed by handing it a whole dict as its
// __dict__ (no per-key stores). From 3.13 an instance may keep its attributes
// in inline values that a replaced __dict__ does not reach on every release
// (3.13.0 looks attributes up in the emptied values and misses them), so
// there the dict the object already has is filled instead.
#if PY_VERSION_HEX >= 0x030D0000
constexpr bool kReplaceFreshDict = false;
#else
constexpr bool kReplaceFreshDict = true;
#endif

nb::object formatted(nb::handle value) {
    PyObject* r = PyObject_Format(value.ptr(), nullptr);
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

// "{seqnum}.{index}/{total}"
nb::object format_part_tag(nb::handle seqnum, nb::handle index, nb::handle total) {
    if (PyLong_CheckExact(seqnum.ptr()) && PyLong_CheckExact(index.ptr()) && PyLong_CheckExact(total.ptr())) {
        // format() of an int is its decimal text.
        long long v[3];
        bool fit = true;
        nb::handle numbers[3] = {seqnum, index, total};
        for (int k = 0; k < 3 && fit; ++k) {
            int overflow = 0;
            v[k] = PyLong_AsLongLongAndOverflow(numbers[k].ptr(), &overflow);
            if (overflow || (v[k] == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                fit = false;
            }
        }
        if (fit) {
            char buf[72];
            char* end = buf + sizeof buf;
            char* p = end;
            const char separators[3] = {0, '.', '/'};
            for (int k = 2; k >= 0; --k) {
                unsigned long long u = v[k] < 0 ? 0ULL - (unsigned long long)v[k] : (unsigned long long)v[k];
                do {
                    *--p = (char)('0' + u % 10);
                    u /= 10;
                } while (u);
                if (v[k] < 0) *--p = '-';
                if (separators[k]) *--p = separators[k];
            }
            // Digits, points and signs only: an ASCII text.
            PyObject* text = PyUnicode_New(end - p, 127);
            if (text) memcpy(PyUnicode_DATA(text), p, (size_t)(end - p));
            if (!text) core::py::raise_current();
            return nb::steal(text);
        }
        TextBuffer out;
        auto number = [&](nb::handle n) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred())) {
                out.add_long(v);
                return;
            }
            PyErr_Clear();
            PyObject* text = PyObject_Str(n.ptr());
            if (!text) core::py::raise_current();
            out.add(nb::steal(text));
        };
        number(seqnum);
        out.add_ascii(".", 1);
        number(index);
        out.add_ascii("/", 1);
        number(total);
        return out.finish();
    }
    nb::object s = formatted(seqnum), i = formatted(index), t = formatted(total);
    PyObject* r = PyUnicode_FromFormat("%U.%U/%U", s.ptr(), i.ptr(), t.ptr());
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

// A small int argument's value, or -1 when it is anything else.
long long small_index(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return -1;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || v < 0) {
        PyErr_Clear();
        return -1;
    }
    return v;
}

// The part of a record of the module's own class, built from the parent's
// dict alone: one copy of it with the three replaced fields stored into the
// copy before it becomes the part's __dict__. False when the general path
// has to run (another record class, tags of another class, a field missing).
// What a part was built with: its seqnum, tags and part tag text.
struct PartFields {
    PyObject* seqnum = nullptr;
    PyObject* tags = nullptr;
    PyObject* part_tag = nullptr;
};

bool init_plain_part(nb::handle self, nb::handle record, nb::handle message, nb::handle index, nb::handle total,
                     bool* quiet = nullptr, PartFields* built = nullptr) {
    if (!is_plain_record(record)) return false;
    long long i = small_index(index), n = small_index(total);
    if (i < 0 || n < 0) return false;
    nb::object parent = instance_dict(record);
    if (!PyDict_CheckExact(parent.ptr())) return false;
    PyObject* parent_seqnum = PyDict_GetItemWithError(parent.ptr(), names().seqnum.ptr());
    PyObject* parent_tags = parent_seqnum ? PyDict_GetItemWithError(parent.ptr(), names().tags.ptr()) : nullptr;
    PyObject* process = parent_tags ? PyDict_GetItemWithError(parent.ptr(), names().process.ptr()) : nullptr;
    if (!process) {
        if (PyErr_Occurred()) core::py::raise_current();
        return false;
    }
    if (Py_TYPE(parent_tags) != (PyTypeObject*)state().NorikLogTags.ptr() || !PyLong_CheckExact(parent_seqnum))
        return false;
    nb::object held_seqnum = nb::borrow(parent_seqnum), held_process = nb::borrow(process),
               held_tags = nb::borrow(parent_tags);
    nb::object fields = nb::steal(PyDict_Copy(parent.ptr()));
    if (!fields.is_valid()) core::py::raise_current();
    nb::object seqnum = i > 1 ? next_seqnum(held_process, quiet) : held_seqnum;
    if (i > 1 && PyDict_SetItem(fields.ptr(), names().seqnum.ptr(), seqnum.ptr()) < 0) core::py::raise_current();
    nb::object tags = tags_copy(held_tags);
    if (quiet && Py_TYPE(tags.ptr()) != (PyTypeObject*)state().NorikLogTags.ptr()) *quiet = false;
    nb::object part_tag = format_part_tag(held_seqnum, index, total);
    set_item(tags, names().part, part_tag);
    // Borrowed: the part's dict and tags hold them from here on.
    if (built) *built = {seqnum.ptr(), tags.ptr(), part_tag.ptr()};
    if (PyDict_SetItem(fields.ptr(), names().tags.ptr(), tags.ptr()) < 0 ||
        PyDict_SetItem(fields.ptr(), names().message.ptr(), message.ptr()) < 0)
        core::py::raise_current();
    nb::object own = instance_dict(self);
    if (kReplaceFreshDict && PyDict_GET_SIZE(own.ptr()) == 0) {
        if (PyObject_GenericSetDict(self.ptr(), fields.ptr(), nullptr) < 0) core::py::raise_current();
    } else if (PyDict_Update(own.ptr(), fields.ptr()) < 0) {
        core::py::raise_current();
    }
    return true;
}

void init_part(nb::handle self, nb::handle record, nb::handle message, nb::handle index, nb::handle total) {
    if (init_plain_part(self, record, message, index, total)) return;
    nb::object own = instance_dict(self);
    nb::object parent = instance_dict(record);
    if (kReplaceFreshDict && PyDict_GET_SIZE(own.ptr()) == 0 && PyDict_CheckExact(parent.ptr())) {
        // A fresh part takes a copy of the parent's attributes as its own __dict__.
        nb::object copy = nb::steal(PyDict_Copy(parent.ptr()));
        if (!copy.is_valid() || PyObject_GenericSetDict(self.ptr(), copy.ptr(), nullptr) < 0) core::py::raise_current();
    } else if (PyDict_Update(own.ptr(), parent.ptr()) < 0) {
        core::py::raise_current();
    }
    nb::object parent_seqnum = record.attr(names().seqnum);
    if (more_than_one(index)) nb::setattr(self, names().seqnum, next_seqnum(self.attr(names().process)));
    nb::object parent_tags = record.attr(names().tags);
    nb::object tags = Py_TYPE(parent_tags.ptr()) == (PyTypeObject*)state().NorikLogTags.ptr()
                          ? tags_copy(parent_tags)
                          : call_method(parent_tags, names().copy);
    set_item(tags, names().part, format_part_tag(parent_seqnum, index, total));
    nb::setattr(self, names().tags, tags);
    nb::setattr(self, names().message, message);
}

// What the formatter's fast path stands in for, or reads straight from a
// record's dict (no descriptor of the class may shadow those names).
const std::initializer_list<const char*> RECORD_RELIES_ON = {"getMessage", "msg",     "args",    "exc_info", "exc_text",
                                                             "stack_info", "created", "message", "__iter__", "seqnum",
                                                             "tags",       "process", "asctime", "parts"};

void define_part() {
    core::ClassBuilder b(state().module, "NorikLogRecordPart", {core::py::import_attr("logging", "LogRecord")});
    b.def("__init__", "self, record, message, index, total",
          [](nb::handle self, nb::handle record, nb::handle message, nb::handle index, nb::handle total) {
              init_part(self, record, message, index, total);
          });
    b.relies_on(RECORD_RELIES_ON);
    state().NorikLogRecordPart = b.finish();
}

// A part as the record's iteration builds it; `quiet` is cleared unless it
// was built from the record's dict with no code but the interpreter's running.
nb::object new_part(nb::handle record, nb::handle line, Py_ssize_t index, Py_ssize_t total, bool& quiet,
                    PartFields* built) {
    auto* cls = (PyTypeObject*)state().NorikLogRecordPart.ptr();
    PyObject* empty = PyTuple_New(0);
    PyObject* part = cls->tp_new(cls, empty, nullptr);
    Py_DECREF(empty);
    if (!part) core::py::raise_current();
    nb::object result = nb::steal(part);
    nb::int_ i(index), n(total);
    if (!init_plain_part(result, record, line, i, n, &quiet, built)) {
        quiet = false;
        init_part(result, record, line, i, n);
    }
    return result;
}

// ---------------------------------------------------------------------------
// NorikLogRecord

// Makes `fields` the attributes of `self`: its __dict__ when it has none yet
// (a fresh record), else merged in as attribute writes would merge them.
void install_fields(nb::handle self, nb::handle fields) {
    nb::object current = instance_dict(self);
    if (kReplaceFreshDict && PyDict_GET_SIZE(current.ptr()) == 0) {
        if (PyObject_GenericSetDict(self.ptr(), fields.ptr(), nullptr) < 0) core::py::raise_current();
    } else if (PyDict_Update(current.ptr(), fields.ptr()) < 0) {
        core::py::raise_current();
    }
}

// The names NorikLogRecord sets after the standard ones, in order.
const char* const OWN_FIELDS[] = {"seqnum", "hostname", "tags", "norik_appname", "norik_sev", "norik_msgname"};

// The record's own fields, read and written through `get` and `set`.
template <class Get, class Set>
void init_own_fields(Get get, Set set) {
    nb::object process = get(names().process);
    set(names().seqnum, next_seqnum(process));
    set(names().hostname, hostname());

    nb::object tags = new_tags();
    set_item(tags, names().pid, process);
    set_item(tags, names().pname, get(names().processName));
    if (other_threads_alive()) {
        set_item(tags, names().tid, get(names().thread));
        set_item(tags, names().tname, get(names().threadName));
    }
    set(names().tags, tags);

    // A name that is not text (makeLogRecord, a factory call with None) still
    // gets an application name instead of failing the record.
    nb::object name = get(names().name);
    if (!PyUnicode_Check(name.ptr())) name = core::py::str(name);
    nb::object app_names = names_of(name);
    nb::object levelname = get(names().levelname);
    PyObject* app = PyTuple_GET_ITEM(app_names.ptr(), 0);
    PyObject* msgname = PyTuple_GET_ITEM(app_names.ptr(), 1);
    set(names().norik_appname, app);
    set(names().norik_sev, severity_of(levelname));
    set(names().norik_msgname, msgname == Py_None ? levelname : nb::handle(msgname));
}

// Fields whose values mostly repeat from one record to the next: the
// logger's name and level, the place of the call, thread, process, host and
// the names derived from them. The others (message, arguments, exception,
// stack, times, number, tags) change with every record.
bool repeats(const char* name) {
    static const char* const VOLATILE[] = {
        "msg", "args", "exc_info", "stack_info", "created", "msecs", "relativeCreated", "seqnum", "tags"};
    for (const char* v : VOLATILE)
        if (strcmp(v, name) == 0) return false;
    return true;
}

// A fresh record of the module's own class, natively: every field goes into
// one dict, which becomes the record's __dict__. The dict is a copy of a
// template in the final key order that holds the last values of the fields
// that repeat (only texts, integers and None, whose release runs no code),
// so that only the fields that differ are stored one by one. False when the
// general path has to run.
bool init_plain_record(nb::handle self, nb::handle args) {
    constexpr int OWN = (int)std::size(OWN_FIELDS);
    constexpr int MAX = 21 + OWN;
    static core::Kept templ;
    static int count = 0;
    static PyObject* keys[MAX];
    static PyObject* held[MAX];  // the template's values (it holds them)
    static bool repeating[MAX];
    if (!templ.is_valid()) {
        nb::object t = base_fields_template();
        for (const char* name : OWN_FIELDS) PyDict_SetItem(t.ptr(), core::py::intern(name).ptr(), Py_None);
        int base = base_field_count();
        for (int i = 0; i < base; ++i) keys[i] = base_field_names()[i];
        for (int i = 0; i < OWN; ++i) keys[base + i] = core::py::intern(OWN_FIELDS[i]).ptr();
        count = base + OWN;
        for (int i = 0; i < count; ++i) {
            held[i] = Py_None;
            repeating[i] = repeats(PyUnicode_AsUTF8(keys[i]));
        }
        templ = t;
    }
    nb::object values[MAX];
    int base = base_field_count();
    if (!base_record_values(PySequence_Fast_ITEMS(args.ptr()), PyTuple_GET_SIZE(args.ptr()), values)) return false;
    int done = 0;  // own fields computed so far, in OWN_FIELDS order
    try {
        init_own_fields(
            [&](nb::handle key) -> nb::object {
                for (int i = 0; i < base; ++i)
                    if (keys[i] == key.ptr()) return values[i];
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                core::py::raise_current();
            },
            [&](nb::handle, nb::handle value) { values[base + done++] = nb::borrow(value); });
    } catch (nb::python_error& e) {
        // As with the constructor run step by step, the fields set before the
        // failure stay set.
        e.restore();
        PyObject* exc = core::py::fetch_exception();
        try {
            nb::object fields = base_fields_template();
            for (int i = 0; i < base + done; ++i)
                if (PyDict_SetItem(fields.ptr(), keys[i], values[i].ptr()) < 0) core::py::raise_current();
            install_fields(self, fields);
        } catch (nb::python_error&) {}
        core::py::restore_exception(exc);
        core::py::raise_current();
    }
    // The template takes the repeating values that changed. Every value it
    // lets go of is a text, an integer or None: no code runs in between.
    for (int i = 0; i < count; ++i) {
        PyObject* v = values[i].ptr();
        if (!repeating[i] || v == held[i] || !(v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v)))
            continue;
        if (PyDict_SetItem(templ.ptr(), keys[i], v) < 0) core::py::raise_current();
        held[i] = v;
    }
    nb::object fields = nb::steal(PyDict_Copy(templ.ptr()));
    if (!fields.is_valid()) core::py::raise_current();
    for (int i = 0; i < count; ++i) {
        if (values[i].ptr() == held[i]) continue;
        if (PyDict_SetItem(fields.ptr(), keys[i], values[i].ptr()) < 0) core::py::raise_current();
    }
    install_fields(self, fields);
    return true;
}

void init_record(nb::handle self, nb::handle args, nb::handle kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    bool no_keywords = PyDict_GET_SIZE(kwargs.ptr()) == 0;
    if (no_keywords && Py_TYPE(self.ptr()) == (PyTypeObject*)state().NorikLogRecord.ptr() &&
        init_plain_record(self, args))
        return;
    // LogRecord.__init__(self, *args, **kwargs), natively when nothing it relies on was replaced.
    if (!no_keywords || !init_base_record(self, PySequence_Fast_ITEMS(args.ptr()), n, nullptr)) {
        PyObject* r;
        if (n < 15 && no_keywords) {
            PyObject* stack[16];
            stack[0] = self.ptr();
            for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
            r = PyObject_Vectorcall(state().LogRecord_init.ptr(), stack, (size_t)(n + 1), nullptr);
        } else {
            nb::list all = core::py::new_list();
            all.append(self);
            for (nb::handle h : args) all.append(h);
            r = PyObject_Call(state().LogRecord_init.ptr(), nb::tuple(all).ptr(), kwargs.ptr());
        }
        if (!r) core::py::raise_current();
        Py_DECREF(r);
    }
    init_own_fields(
        [&](nb::handle key) -> nb::object {
            PyObject* v = PyObject_GetAttr(self.ptr(), key.ptr());
            if (!v) core::py::raise_current();
            return nb::steal(v);
        },
        [&](nb::handle key, nb::handle value) {
            if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) core::py::raise_current();
        });
}

void define_record() {
    core::ClassBuilder b(state().module, "NorikLogRecord", {core::py::import_attr("logging", "LogRecord")});
    b.def("__init__", "self, *args, **kwargs",
          [](nb::handle self, nb::args args, nb::kwargs kwargs) { init_record(self, args, kwargs); });
    b.def("__iter__", "self", [](nb::handle self) -> nb::object {
        PyObject* it = PyObject_GetIter(record_items(self).ptr());
        if (!it) core::py::raise_current();
        return nb::steal(it);
    });
    b.relies_on(RECORD_RELIES_ON);
    nb::object cls = b.finish();
    state().record_iter = nb::object(cls.attr(names().dunder_dict)["__iter__"]);
    state().NorikLogRecord = cls;
}

}  // namespace

namespace {

// The entries of a tags mapping sorted as sorted(tags.items()) sorts them.
// Keys are unique, so with text keys the key alone decides the order.
nb::object sorted_items(nb::handle tags) {
    nb::object keys;
    bool text_keys = PyDict_CheckExact(tags.ptr()) || Py_TYPE(tags.ptr()) == (PyTypeObject*)state().NorikLogTags.ptr();
    if (text_keys) {
        keys = nb::steal(PyDict_Keys(tags.ptr()));
        if (!keys.is_valid()) core::py::raise_current();
        for (nb::handle key : keys)
            if (!PyUnicode_CheckExact(key.ptr())) text_keys = false;
    }
    if (text_keys) {
        if (PyList_Sort(keys.ptr()) < 0) core::py::raise_current();
        Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
        nb::object items = core::py::check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
            PyObject* value = PyDict_GetItemWithError(tags.ptr(), key);
            if (!value) core::py::raise_current();
            PyObject* pair = PyTuple_Pack(2, key, value);
            if (!pair) core::py::raise_current();
            PyList_SET_ITEM(items.ptr(), i, pair);
        }
        return items;
    }
    PyObject* items = PySequence_List(call_method(tags, names().items).ptr());
    if (!items) core::py::raise_current();
    if (PyList_Sort(items) < 0) {
        Py_DECREF(items);
        core::py::raise_current();
    }
    return nb::steal(items);
}

PyObject* text_of(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Py_NewRef(value);
    PyObject* r = PyObject_Str(value);
    if (!r) core::py::raise_current();
    return r;
}

}  // namespace

nb::object tags_str(nb::handle tags) {
    Py_ssize_t size = PyObject_Length(tags.ptr());
    if (size < 0) core::py::raise_current();
    if (size == 0) return core::py::text("");
    static PyObject* const open = names()._.ptr();
    static PyObject* const equals = names().__.ptr();
    static PyObject* const close = names().___.ptr();
    static PyObject* const percent = names().____.ptr();
    static PyObject* const end = names().u__.ptr();
    static PyObject* const empty = names().empty.ptr();
    constexpr Py_ssize_t SMALL = 8;
    PyObject* keys[SMALL];
    PyObject* values[SMALL];
    nb::object items;  // the general case: sorted (key, value) pairs
    Py_ssize_t n = 0;
    bool small = size <= SMALL && PyDict_Check(tags.ptr()) &&
                 (PyDict_CheckExact(tags.ptr()) || Py_TYPE(tags.ptr()) == (PyTypeObject*)state().NorikLogTags.ptr());
    if (small) {
        // Text keys are unique, so sorting by key alone gives the order of sorted(items()).
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (small && PyDict_Next(tags.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || n >= SMALL) {
                small = false;
                break;
            }
            Py_ssize_t i = n++;
            while (i > 0 && PyUnicode_Compare(keys[i - 1], key) > 0) {
                keys[i] = keys[i - 1];
                values[i] = values[i - 1];
                --i;
            }
            keys[i] = key;
            values[i] = value;
        }
    }
    // Held while values are converted to text: a value's __str__ may change the tags.
    nb::object held[2 * SMALL];
    if (small) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            held[2 * i] = nb::borrow(keys[i]);
            held[2 * i + 1] = nb::borrow(values[i]);
        }
    } else {
        items = sorted_items(tags);
        n = PyList_GET_SIZE(items.ptr());
    }
    nb::object pieces = nb::steal(PyList_New(n * 5 + 2));
    if (!pieces.is_valid()) core::py::raise_current();
    PyList_SET_ITEM(pieces.ptr(), 0, Py_NewRef(percent));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = small ? keys[i] : PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
        PyObject* value = small ? values[i] : PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1);
        PyList_SET_ITEM(pieces.ptr(), 1 + 5 * i, Py_NewRef(open));
        PyList_SET_ITEM(pieces.ptr(), 2 + 5 * i, text_of(key));
        PyList_SET_ITEM(pieces.ptr(), 3 + 5 * i, Py_NewRef(equals));
        PyList_SET_ITEM(pieces.ptr(), 4 + 5 * i, text_of(value));
        PyList_SET_ITEM(pieces.ptr(), 5 + 5 * i, Py_NewRef(close));
    }
    PyList_SET_ITEM(pieces.ptr(), n * 5 + 1, Py_NewRef(end));
    PyObject* r = PyUnicode_Join(empty, pieces.ptr());
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

namespace {

// The order of two text keys, as sorted() puts them. The keys the module
// itself writes are the interned names, ordered here without comparing
// their characters.
int key_order(PyObject* a, PyObject* b) {
    static PyObject* const known[] = {names().part.ptr(), names().pid.ptr(), names().pname.ptr(), names().tid.ptr(),
                                      names().tname.ptr()};
    int ra = -1, rb = -1;
    for (int i = 0; i < (int)std::size(known); ++i) {
        if (a == known[i]) ra = i;
        if (b == known[i]) rb = i;
    }
    if (ra >= 0 && rb >= 0) return ra - rb;
    int c = PyUnicode_Compare(a, b);
    if (c == -1 && PyErr_Occurred()) core::py::raise_current();
    return c;
}

}  // namespace

namespace {

// The tags field last rendered from texts and integers only, with the very
// objects it was rendered from (held, so that the same address is the same
// object): consecutive records of one process and thread carry the same ones.
struct LastTags {
    static constexpr Py_ssize_t SMALL = 8;
    Py_ssize_t size = -1;
    core::Kept keys[SMALL], values[SMALL];
    core::Kept text;

    bool matches(PyObject* tags) const {
        if (size != PyDict_GET_SIZE(tags)) return false;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(tags, &pos, &key, &value)) {
            if (i >= size || key != keys[i].ptr() || value != values[i].ptr()) return false;
            ++i;
        }
        return i == size;
    }
};

LastTags& last_tags() {
    static LastTags* last = new LastTags();
    return *last;
}

// "%", one "[key=value]" group per pair in the given order, ": ". Texts and
// integers are written as they are; anything else through str().
void groups_into(TextBuffer& out, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) {
    out.add_ascii("%", 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.add_ascii("[", 1);
        out.add(keys[i]);
        out.add_ascii("=", 1);
        PyObject* value = values[i];
        int overflow = 0;
        long long v = PyLong_CheckExact(value) ? PyLong_AsLongLongAndOverflow(value, &overflow) : 0;
        if (PyUnicode_CheckExact(value)) {
            out.add(value);
        } else if (PyLong_CheckExact(value) && !overflow && !(v == -1 && PyErr_Occurred())) {
            out.add_long(v);
        } else {
            PyErr_Clear();
            PyObject* text = PyObject_Str(value);
            if (!text) core::py::raise_current();
            out.add(nb::steal(text));
        }
        out.add_ascii("]", 1);
    }
    out.add_ascii(": ", 2);
}

}  // namespace

void tags_into(TextBuffer& out, nb::handle tags) {
    constexpr Py_ssize_t SMALL = 8;
    bool small = PyDict_Check(tags.ptr()) &&
                 (PyDict_CheckExact(tags.ptr()) || Py_TYPE(tags.ptr()) == (PyTypeObject*)state().NorikLogTags.ptr()) &&
                 PyDict_GET_SIZE(tags.ptr()) <= SMALL;
    if (small && last_tags().matches(tags.ptr())) {
        out.add(last_tags().text.get());
        return;
    }
    PyObject* keys[SMALL];
    PyObject* values[SMALL];
    PyObject* order[2 * SMALL];  // keys and values as the dict holds them
    Py_ssize_t n = 0;
    if (small) {
        // Text keys are unique, so sorting by key alone gives the order of sorted(items()).
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(tags.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                small = false;
                break;
            }
            order[2 * n] = key;
            order[2 * n + 1] = value;
            Py_ssize_t i = n++;
            while (i > 0) {
                if (key_order(keys[i - 1], key) <= 0) break;
                keys[i] = keys[i - 1];
                values[i] = values[i - 1];
                --i;
            }
            keys[i] = key;
            values[i] = value;
        }
    }
    if (!small) {
        out.add(tags_str(tags));
        return;
    }
    if (n == 0) return;
    // Held while values are converted to text: a value's __str__ may change
    // the tags. Texts and integers convert without running any code.
    bool plain_values = true;
    for (Py_ssize_t i = 0; i < n && plain_values; ++i)
        plain_values = PyUnicode_CheckExact(values[i]) || PyLong_CheckExact(values[i]);
    if (plain_values) {
        TextBuffer field;
        groups_into(field, keys, values, n);
        LastTags& last = last_tags();
        last.text = field.finish();
        for (Py_ssize_t i = 0; i < n; ++i) {
            last.keys[i] = order[2 * i];
            last.values[i] = order[2 * i + 1];
        }
        for (Py_ssize_t i = n; i < LastTags::SMALL; ++i) {
            last.keys[i] = nb::object();
            last.values[i] = nb::object();
        }
        last.size = n;
        out.add(last.text.get());
        return;
    }
    nb::object held[2 * SMALL];
    for (Py_ssize_t i = 0; i < n; ++i) {
        held[2 * i] = nb::borrow(keys[i]);
        held[2 * i + 1] = nb::borrow(values[i]);
    }
    groups_into(out, keys, values, n);
}

namespace {

// Whether str.splitlines() would break `text` anywhere.
bool has_line_break(PyObject* text) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (kind == PyUnicode_1BYTE_KIND) {
        // Every break of one byte is below 0x1f or is 0x85. Eight bytes at a
        // time are passed over while none of them is below 0x20 (nor 0x85).
        const auto* p = static_cast<const unsigned char*>(data);
        constexpr uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
        bool ascii = PyUnicode_IS_ASCII(text);
        Py_ssize_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t x;
            memcpy(&x, p + i, 8);
            uint64_t below = (x - ONES * 0x20) & ~x & HIGHS;
            uint64_t y = x ^ (ONES * 0x85);
            uint64_t nel = ascii ? 0 : (y - ONES) & ~y & HIGHS;
            if (below | nel) break;
        }
        for (; i < n; ++i) {
            unsigned char c = p[i];
            if (c < 0x1f ? (c >= 0x0a && c <= 0x0d) || c >= 0x1c : c == 0x85) return true;
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0x2029) continue;
        if ((c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 || c == 0x2029)
            return true;
    }
    return false;
}

}  // namespace

nb::object record_items(nb::handle record, FreshParts* fresh) {
    if (fresh) fresh->built = false;
    nb::object message;
    if (is_plain_record(record)) {
        PyObject* m = PyDict_GetItemWithError(instance_dict(record).ptr(), names().message.ptr());
        if (m)
            message = nb::borrow(m);
        else if (PyErr_Occurred())
            core::py::raise_current();
    }
    if (!message.is_valid()) message = record.attr(names().message);
    if (PyUnicode_CheckExact(message.ptr()) && !has_line_break(message.ptr())) return nb::make_tuple(record);
    // str.splitlines() itself for a str; a subclass's own method otherwise.
    nb::object lines = PyUnicode_CheckExact(message.ptr()) ? nb::steal(PyUnicode_Splitlines(message.ptr(), 0))
                                                           : call_method(message, names().splitlines);
    if (!lines.is_valid()) core::py::raise_current();
    Py_ssize_t total = PyObject_Length(lines.ptr());
    if (total < 0) core::py::raise_current();
    if (total <= 1) return nb::make_tuple(record);
    // The parts live in the record's own attributes; looking there first
    // spares an attribute error on every first formatting.
    PyObject* parts = PyDict_GetItemWithError(instance_dict(record).ptr(), names().parts.ptr());
    if (parts) return nb::borrow(parts);
    if (PyErr_Occurred()) core::py::raise_current();
    nb::object built = core::py::check(PyTuple_New(total));
    // The part class is the module's name at this moment: a caller may have
    // put a class of its own there, which is then called as Python calls it.
    nb::object part_class = core::py::global(state().module, names().NorikLogRecordPart);
    bool own_class = part_class.ptr() == state().NorikLogRecordPart.ptr() && core::as_built(part_class);
    bool quiet = own_class && fresh && total <= FreshParts::MAX;
    for (Py_ssize_t i = 0; i < total; ++i) {
        PartFields fields;
        nb::object line = lines[i];
        nb::object part;
        if (own_class) {
            part = new_part(record, line, i + 1, total, quiet, &fields);
        } else {
            nb::dict kwargs = core::py::new_dict();
            kwargs[names().record] = record;
            kwargs[names().message] = line;
            kwargs[names().index] = nb::int_(i + 1);
            kwargs[names().total] = nb::int_(total);
            part = part_class(**kwargs);
        }
        if (quiet) {
            fresh->seqnum[i] = fields.seqnum;
            fresh->tags[i] = fields.tags;
            fresh->part_tag[i] = fields.part_tag;
            fresh->message[i] = line.ptr();  // the part's dict holds it
        }
        PyTuple_SET_ITEM(built.ptr(), i, part.release().ptr());
    }
    nb::setattr(record, names().parts, built);
    if (fresh) fresh->built = quiet;
    return built;
}

void define_record_classes() {
    define_tags();
    define_part();
    define_record();
    setup_base_record();
}

}  // namespace vyrex::norik
