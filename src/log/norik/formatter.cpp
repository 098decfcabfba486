// Formatters of the screen and task-log lines. Every line of a multi-line
// message (exception and stack text included) gets a full header.
//
// The line formats are percent-style formats of plain "%(name)s" fields. They
// are parsed once per format text and filled from the record's attributes in
// C++; a formatter whose style, formatMessage, formatTime or converter was
// replaced by a caller goes through the replaced method instead.
#include "log/norik/norik.hpp"

#include "core/module.hpp"
#include "log/norik/names.hpp"

#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace vyrex::norik {

void TextBuffer::reserve(size_t more) {
    size_t need = (length_ + more) * (size_t)width_;
    if (need <= capacity_) return;
    size_t cap = capacity_ * 2 > need ? capacity_ * 2 : need;
    std::vector<char> grown(cap);
    memcpy(grown.data(), data_, length_ * (size_t)width_);
    heap_.swap(grown);
    data_ = heap_.data();
    capacity_ = cap;
}

void TextBuffer::widen() {
    std::vector<char> wide(capacity_ * 4 > length_ * 4 + 64 ? capacity_ * 4 : length_ * 4 + 64);
    auto* out = reinterpret_cast<Py_UCS4*>(wide.data());
    for (size_t i = 0; i < length_; ++i) out[i] = (unsigned char)data_[i];
    heap_.swap(wide);
    data_ = heap_.data();
    capacity_ = heap_.size();
    width_ = 4;
}

void TextBuffer::add_slow(PyObject* t) {
    size_t n = (size_t)PyUnicode_GET_LENGTH(t);
    if (n == 0) return;
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(t);
    if (m > maxchar_) maxchar_ = m;
    if (m > 255 && width_ == 1) widen();
    reserve(n);
    int kind = PyUnicode_KIND(t);
    const void* src = PyUnicode_DATA(t);
    if (width_ == 1) {
        memcpy(data_ + length_, src, n);  // a 1-byte kind: m <= 255
    } else if (kind == PyUnicode_4BYTE_KIND) {
        memcpy(data_ + length_ * 4, src, n * 4);
    } else {
        auto* out = reinterpret_cast<Py_UCS4*>(data_) + length_;
        for (size_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, src, (Py_ssize_t)i);
    }
    length_ += n;
}

void TextBuffer::add_ascii_slow(const char* text, size_t size) {
    if (size == 0) return;
    reserve(size);
    if (width_ == 1) {
        memcpy(data_ + length_, text, size);
    } else {
        auto* out = reinterpret_cast<Py_UCS4*>(data_) + length_;
        for (size_t i = 0; i < size; ++i) out[i] = (unsigned char)text[i];
    }
    length_ += size;
}

void TextBuffer::add_long(long long value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    unsigned long long v = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    add_ascii(p, (size_t)(end - p));
}

nb::object TextBuffer::finish() const {
    PyObject* result = PyUnicode_New((Py_ssize_t)length_, maxchar_);
    if (!result) core::py::raise_current();
    int kind = PyUnicode_KIND(result);
    void* out = PyUnicode_DATA(result);
    if (width_ == kind) {
        memcpy(out, data_, length_ * (size_t)width_);
    } else {
        // Collected four bytes wide, but the widest character fits two.
        const auto* in = reinterpret_cast<const Py_UCS4*>(data_);
        for (size_t i = 0; i < length_; ++i) PyUnicode_WRITE(kind, out, (Py_ssize_t)i, in[i]);
    }
    return nb::steal(result);
}

namespace {

using core::py::call_method;
using core::py::instance_dict;

// ---------------------------------------------------------------------------
// Percent-style line formats

struct Piece {
    bool field;
    nb::object text;  // literal text, or the field name
};

struct LineFormat {
    nb::object source;   // the format text this was parsed from (identity is the cache key)
    bool simple = true;  // only "%(name)s" fields and "%%"
    bool uses_time = false;
    std::vector<Piece> pieces;
};

std::shared_ptr<LineFormat> parse_format(nb::handle fmt) {
    auto parsed = std::make_shared<LineFormat>();
    parsed->source = nb::borrow(fmt);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(fmt.ptr(), &size);
    if (!text) core::py::raise_current();
    std::string_view s(text, (size_t)size);
    parsed->uses_time = s.find("%(asctime)") != std::string_view::npos;
    std::string literal;
    auto flush_literal = [&] {
        if (literal.empty()) return;
        parsed->pieces.push_back({false, core::py::text(literal.data(), literal.size())});
        literal.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            literal += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        size_t close = s.find(')', i);
        if (i + 1 >= s.size() || s[i + 1] != '(' || close == std::string_view::npos || close + 1 >= s.size() ||
            s[close + 1] != 's' || s.substr(i + 2, close - i - 2).find('(') != std::string_view::npos) {
            parsed->simple = false;
            return parsed;
        }
        flush_literal();
        std::string_view name = s.substr(i + 2, close - i - 2);
        // Interned, as attribute names are: the record's dict finds them by identity.
        PyObject* field = PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size());
        if (!field) core::py::raise_current();
        PyUnicode_InternInPlace(&field);
        parsed->pieces.push_back({true, nb::steal(field)});
        i = close + 1;
    }
    flush_literal();
    return parsed;
}

std::shared_ptr<LineFormat> line_format(nb::handle fmt) {
    static std::vector<std::shared_ptr<LineFormat>>* cache = new std::vector<std::shared_ptr<LineFormat>>();
    for (const auto& f : *cache)
        if (f->source.ptr() == fmt.ptr()) return f;
    if (cache->size() >= 32) cache->clear();
    cache->push_back(parse_format(fmt));
    return cache->back();
}

[[noreturn]] void raise_missing_field(nb::handle name) {
    PyObject* key_error = PyObject_CallOneArg(PyExc_KeyError, name.ptr());
    if (!key_error) core::py::raise_current();
    nb::object key = nb::steal(key_error);
    nb::str text = core::py::text("Formatting field not found in record: {}").format(core::py::str(key));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    PyObject* exc = core::py::fetch_exception();
    PyException_SetContext(exc, key.release().ptr());
    core::py::restore_exception(exc);
    core::py::raise_current();
}

// One field of a line format, as `%s` inserts it.
void field_into(TextBuffer& out, nb::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
        out.add(value);
        return;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && !(n == -1 && PyErr_Occurred())) {
            out.add_long(n);
            return;
        }
        PyErr_Clear();
    } else if (Py_TYPE(v) == (PyTypeObject*)state().NorikLogTags.ptr()) {
        tags_into(out, value);
        return;
    }
    out.add(core::py::str(value));
}

// `fmt % values` with values = defaults | record.__dict__, appended to `out`.
void render_into(TextBuffer& out, const LineFormat& fmt, nb::handle record, nb::handle defaults) {
    nb::object values = instance_dict(record);
    for (const Piece& piece : fmt.pieces) {
        if (!piece.field) {
            out.add(piece.text);
            continue;
        }
        PyObject* value = PyDict_GetItemWithError(values.ptr(), piece.text.ptr());
        if (!value && !PyErr_Occurred() && defaults.is_valid() && PyDict_Check(defaults.ptr()))
            value = PyDict_GetItemWithError(defaults.ptr(), piece.text.ptr());
        if (!value) {
            if (PyErr_Occurred()) core::py::raise_current();
            raise_missing_field(piece.text);
        }
        field_into(out, nb::borrow(value));  // held: the field's __str__ may change the record
    }
}

// The lines of parts that were just built from their record's dict (see
// FreshParts): every field but seqnum, tags and message is read once, from
// the first part, and each part's tags are the first part's but for the part
// tag, so the sorted groups around it are made once. Only texts and integers
// are taken this way, whose text needs no code of anyone else; false, with
// nothing written, for anything else.
bool render_fresh_parts(TextBuffer& out, const LineFormat& fmt, nb::handle parts, const FreshParts& fresh) {
    static PyObject* const own[] = {names().seqnum.ptr(), names().tags.ptr(), names().message.ptr()};
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyLong_CheckExact(fresh.seqnum[i]) || !PyUnicode_CheckExact(fresh.message[i]) ||
            !PyUnicode_CheckExact(fresh.part_tag[i]))
            return false;
    // The line as runs of text that are the same in every part (literals and
    // the record's own fields), each made once, between the part's own three.
    constexpr size_t MAX_RUNS = 16;
    struct Run {
        int own = -1;  // index into `own`, or -1 for a run of text
        nb::object text;
    };
    Run runs[MAX_RUNS];
    size_t count = 0;
    nb::object first = instance_dict(PyTuple_GET_ITEM(parts.ptr(), 0));
    {
        TextBuffer run;
        bool open = false;
        auto close_run = [&]() -> bool {
            if (!open) return true;
            if (count == MAX_RUNS) return false;
            runs[count++].text = run.finish();
            run.clear();
            open = false;
            return true;
        };
        for (const Piece& piece : fmt.pieces) {
            PyObject* name = piece.text.ptr();
            int which = !piece.field ? -1 : name == own[0] ? 0 : name == own[1] ? 1 : name == own[2] ? 2 : -1;
            if (which >= 0) {
                if (!close_run() || count == MAX_RUNS) return false;
                runs[count++].own = which;
                continue;
            }
            open = true;
            if (!piece.field) {
                run.add(piece.text);
                continue;
            }
            PyObject* value = PyDict_GetItemWithError(first.ptr(), name);
            if (!value) {
                if (PyErr_Occurred()) core::py::raise_current();
                return false;
            }
            if (!PyUnicode_CheckExact(value) && !PyLong_CheckExact(value)) return false;
            field_into(run, value);
        }
        if (!close_run()) return false;
    }
    // The tags field of the first part, split around its part tag.
    TextBuffer head, tail;
    {
        PyObject* tags = fresh.tags[0];
        constexpr Py_ssize_t SMALL = 8;
        if (PyDict_GET_SIZE(tags) > SMALL) return false;
        PyObject* keys[SMALL];
        PyObject* values[SMALL];
        Py_ssize_t size = 0, pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(tags, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || !(PyUnicode_CheckExact(value) || PyLong_CheckExact(value))) return false;
            keys[size] = key;
            values[size++] = value;
        }
        // Text keys are unique: sorted by key is sorted(items()).
        for (Py_ssize_t a = 1; a < size; ++a)
            for (Py_ssize_t b = a; b > 0 && PyUnicode_Compare(keys[b - 1], keys[b]) > 0; --b) {
                std::swap(keys[b - 1], keys[b]);
                std::swap(values[b - 1], values[b]);
            }
        head.add_ascii("%", 1);
        bool after = false;
        for (Py_ssize_t k = 0; k < size; ++k) {
            if (keys[k] == names().part.ptr()) {
                after = true;
                continue;
            }
            TextBuffer& into = after ? tail : head;
            into.add_ascii("[", 1);
            into.add(keys[k]);
            into.add_ascii("=", 1);
            field_into(into, values[k]);
            into.add_ascii("]", 1);
        }
        if (!after) return false;
        head.add_ascii("[part=", 6);
        tail.add_ascii(": ", 2);
    }
    nb::object head_text = head.finish(), tail_text = tail.finish();
    static const nb::handle newline = names()._n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.add(newline);
        for (size_t r = 0; r < count; ++r) {
            const Run& run = runs[r];
            if (run.own < 0) {
                out.add(run.text);
            } else if (run.own == 0) {
                field_into(out, fresh.seqnum[i]);
            } else if (run.own == 2) {
                out.add(fresh.message[i]);
            } else {
                out.add(head_text);
                out.add(fresh.part_tag[i]);
                out.add_ascii("]", 1);
                out.add(tail_text);
            }
        }
    }
    return true;
}

// The parsed format of a formatter whose style is the standard percent style
// and may be filled natively; null otherwise.
nb::object style_of(const PlainAttrs& self) {
    try {
        return self[names()._style];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return nb::none();
    }
}

std::shared_ptr<LineFormat> native_format(const PlainAttrs& self, nb::object& defaults) {
    nb::object style = style_of(self);
    if (Py_TYPE(style.ptr()) != (PyTypeObject*)state().PercentStyle.ptr()) return nullptr;
    nb::object fmt = style.attr(names()._fmt);
    if (!PyUnicode_Check(fmt.ptr())) return nullptr;
    auto parsed = line_format(fmt);
    if (!parsed->simple) return nullptr;
    defaults = nb::getattr(style, names()._defaults, nb::none());
    if (!defaults.is_none() && !PyDict_Check(defaults.ptr())) return nullptr;
    return parsed;
}

// ---------------------------------------------------------------------------
// Time stamps

nb::object converter_impl(nb::handle seconds) {
    nb::object when = core::py::global(state().module, "get_time")(seconds);
    PyObject* r = PyObject_CallMethod(when.ptr(), "timetuple", nullptr);
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

bool field_in(PyObject* ct, Py_ssize_t index, long low, long high, long& out) {
    PyObject* v = PyStructSequence_GetItem(ct, index);
    if (!v || !PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(v, &overflow);
    return !overflow && out >= low && out <= high;
}

// time.strftime of the task-log time stamp format, done natively for the
// ordinary calendar range; everything else goes to the interpreter.
nb::object strftime(nb::handle datefmt, nb::handle ct) {
    static const core::Kept struct_time(core::py::import_attr("time", "struct_time"));
    static PyObject* const native_fmt = names().u_Y__m__dT_H__M__S.ptr();
    if (Py_TYPE(ct.ptr()) == (PyTypeObject*)struct_time.ptr() && PyUnicode_Check(datefmt.ptr()) &&
        PyUnicode_Compare(datefmt.ptr(), native_fmt) == 0) {
        long f[9];
        static const long lows[9] = {1000, 1, 1, 0, 0, 0, 0, 1, -1};
        static const long highs[9] = {9999, 12, 31, 23, 59, 61, 6, 366, 1};
        bool ok = true;
        for (Py_ssize_t i = 0; i < 9 && ok; ++i) ok = field_in(ct.ptr(), i, lows[i], highs[i], f[i]);
        if (ok) {
            char buf[32];
            int n =
                snprintf(buf, sizeof buf, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", f[0], f[1], f[2], f[3], f[4], f[5]);
            return core::py::text(buf, (size_t)n);
        }
    }
    return core::py::import_attr("time", "strftime")(datefmt, ct);
}

bool is_our_converter(nb::handle self, nb::handle bound) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == state().norik_converter.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// The time stamp straight from get_time's datetime, for the task-log format:
// the same text that strftime gives for its timetuple(). Invalid when the
// value or the format is anything else.
bool is_native_datefmt(nb::handle datefmt) {
    static PyObject* const native_fmt = names().u_Y__m__dT_H__M__S.ptr();
    if (datefmt.ptr() == native_fmt) return true;
    return PyUnicode_Check(datefmt.ptr()) && PyUnicode_Compare(datefmt.ptr(), native_fmt) == 0;
}

// The task-log time stamp of year, month, day, hour, minute and second;
// invalid outside the years strftime writes with four digits.
nb::object timestamp_text(const int (&fields)[6]) {
    int year = fields[0];
    if (year < 1000 || year > 9999) return nb::object();
    // Records come many to a second: the text of the last second is reused.
    static int last[6] = {};
    static core::Kept last_text;
    if (last_text.is_valid() && memcmp(fields, last, sizeof fields) == 0) return nb::borrow(last_text.get());
    char buf[19] = {(char)('0' + year / 1000),
                    (char)('0' + year / 100 % 10),
                    (char)('0' + year / 10 % 10),
                    (char)('0' + year % 10),
                    '-',
                    0,
                    0,
                    '-',
                    0,
                    0,
                    'T',
                    0,
                    0,
                    ':',
                    0,
                    0,
                    ':',
                    0,
                    0};
    for (int i = 1, at = 5; i < 6; ++i, at += 3) {
        buf[at] = (char)('0' + fields[i] / 10);
        buf[at + 1] = (char)('0' + fields[i] % 10);
    }
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(buf, sizeof buf));
    if (!text.is_valid()) core::py::raise_current();
    last_text = text;
    memcpy(last, fields, sizeof fields);
    return text;
}

// The time stamp straight from get_time's datetime, for the task-log format:
// the same text that strftime gives for its timetuple(). Invalid when the
// value or the format is anything else.
nb::object native_timestamp(nb::handle datefmt, nb::handle when) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) core::py::raise_current();
    }
    if (!PyDateTime_CheckExact(when.ptr()) || !is_native_datefmt(datefmt)) return nb::object();
    int fields[6] = {PyDateTime_GET_YEAR(when.ptr()),        PyDateTime_GET_MONTH(when.ptr()),
                     PyDateTime_GET_DAY(when.ptr()),         PyDateTime_DATE_GET_HOUR(when.ptr()),
                     PyDateTime_DATE_GET_MINUTE(when.ptr()), PyDateTime_DATE_GET_SECOND(when.ptr())};
    return timestamp_text(fields);
}

// get_time as the framework defines it, datetime.datetime.fromtimestamp of
// the seconds. The module keeps its own function under a second name, so a
// get_time replaced before the first record is never taken for it; its code
// and the datetime class it reaches are checked at each use, so a replaced
// function or module is honoured. Without that name, get_time is always called.
struct GetTime {
    core::Kept function, code, datetime_module;
};

GetTime& original_get_time() {
    static GetTime* g = [] {
        auto* o = new GetTime();
        nb::object utils = core::py::import("vyrex.utils.utils");
        nb::object f = nb::getattr(utils, "_own_get_time", nb::none());
        if (PyFunction_Check(f.ptr())) {
            o->code = nb::borrow(PyFunction_GET_CODE(f.ptr()));
            o->datetime_module = core::py::import("datetime");
            o->function = f;
        }
        return o;
    }();
    return *g;
}

// The fields of get_time(created) computed here, as datetime.fromtimestamp
// computes them (microseconds rounded half to even, the local time of the
// whole seconds, a leap second held at 59), while get_time and what it calls
// are the original ones; false when the interpreter has to do it.
bool local_fields(nb::handle get_time, nb::handle created, int (&fields)[6]) {
    const GetTime& g = original_get_time();
    if (!g.function.is_valid() || get_time.ptr() != g.function.ptr() || !PyFloat_CheckExact(created.ptr()) ||
        PyFunction_GET_CODE(get_time.ptr()) != g.code.ptr())
        return false;
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) core::py::raise_current();
    }
    PyObject* globals = PyFunction_GET_GLOBALS(get_time.ptr());
    PyObject* module = PyDict_GetItemWithError(globals, names().datetime.ptr());
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (module != g.datetime_module.ptr() || !PyModule_CheckExact(module)) return false;
    PyObject* cls = PyDict_GetItemWithError(PyModule_GetDict(module), names().datetime.ptr());
    if (!cls) {
        PyErr_Clear();
        return false;
    }
    if (cls != (PyObject*)PyDateTimeAPI->DateTimeType) return false;
    double d = PyFloat_AS_DOUBLE(created.ptr());
    if (!std::isfinite(d)) return false;
    double whole;
    double frac = std::modf(d, &whole) * 1e6;
    double rounded = std::round(frac);
    if (std::fabs(frac - rounded) == 0.5) rounded = 2.0 * std::round(frac / 2.0);
    if (rounded >= 1e6)
        whole += 1.0;
    else if (rounded < 0)
        whole -= 1.0;
    if (whole < -9.2e18 || whole > 9.2e18) return false;
    time_t seconds = (time_t)whole;
    if ((double)seconds != whole) return false;
    struct tm tm;
    errno = 0;
    if (localtime_r(&seconds, &tm) == nullptr) return false;
    fields[0] = tm.tm_year + 1900;
    fields[1] = tm.tm_mon + 1;
    fields[2] = tm.tm_mday;
    fields[3] = tm.tm_hour;
    fields[4] = tm.tm_min;
    fields[5] = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    return true;
}

nb::object format_time(const PlainAttrs& formatter, bool plain, const PlainAttrs& rec) {
    nb::handle self = formatter.object(), record = rec.object();
    nb::object datefmt = formatter[names().datefmt];
    // A formatter class as built has the standard formatTime and the module's converter.
    if ((!plain && type_attr(self, names().formatTime).ptr() != state().Formatter_formatTime.ptr()) ||
        !core::py::truthy(datefmt))
        return self.attr(names().formatTime)(record, datefmt);
    nb::object created = rec[names().created];
    // The class's own converter, unless the instance was given another.
    bool own_converter = plain && !PyDict_Contains(instance_dict(self).ptr(), names().converter.ptr());
    nb::object converter = own_converter ? nb::object() : self.attr(names().converter);
    if (own_converter || is_our_converter(self, converter)) {
        nb::object get_time = core::py::global(state().module, "get_time");
        int fields[6];
        if (is_native_datefmt(datefmt) && local_fields(get_time, created, fields)) {
            nb::object stamp = timestamp_text(fields);
            if (stamp.is_valid()) return stamp;
        }
        nb::object when = get_time(created);
        nb::object stamp = native_timestamp(datefmt, when);
        if (stamp.is_valid()) return stamp;
        PyObject* ct = PyObject_CallMethodNoArgs(when.ptr(), names().timetuple.ptr());
        if (!ct) core::py::raise_current();
        return strftime(datefmt, nb::steal(ct));
    }
    return strftime(datefmt, converter(created));
}

bool uses_time(const PlainAttrs& formatter, bool plain) {
    nb::handle self = formatter.object();
    if (plain || type_attr(self, names().usesTime).ptr() == state().Formatter_usesTime.ptr()) {
        nb::object style = style_of(formatter);
        if (Py_TYPE(style.ptr()) == (PyTypeObject*)state().PercentStyle.ptr()) {
            nb::object fmt = style.attr(names()._fmt);
            if (PyUnicode_Check(fmt.ptr())) return line_format(fmt)->uses_time;
        }
    }
    return core::py::truthy(self.attr(names().usesTime)());
}

// ---------------------------------------------------------------------------
// format

nb::object ends_with_newline(nb::handle text) {
    return text.attr(names().endswith)("\n");
}

nb::object append_block(nb::object message, nb::handle block) {
    nb::str nl("\n");
    if (!core::py::truthy(ends_with_newline(message))) message = nb::steal(PyNumber_Add(message.ptr(), nl.ptr()));
    if (!message.is_valid()) core::py::raise_current();
    PyObject* r = PyNumber_Add(message.ptr(), block.ptr());
    if (!r) core::py::raise_current();
    return nb::steal(r);
}

nb::object items_of(nb::handle record, bool plain, FreshParts* fresh) {
    // A record part has no iteration of its own.
    if (plain && Py_TYPE(record.ptr()) == (PyTypeObject*)state().NorikLogRecord.ptr())
        return record_items(record, fresh);
    if (type_attr(record, names().dunder_iter).ptr() == state().record_iter.ptr()) return record_items(record);
    PyObject* seq = PySequence_Tuple(record.ptr());
    if (!seq) core::py::raise_current();
    return nb::steal(seq);
}

enum class MessageMode { python, native, colour_then_native };

MessageMode message_mode(nb::handle self, bool plain) {
    // A class as built keeps the mode it had when first seen.
    static std::pair<PyTypeObject*, MessageMode> known[8] = {};
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (plain)
        for (const auto& [t, mode] : known)
            if (t == type) return mode;
    MessageMode mode = MessageMode::python;
    nb::handle method = type_attr(self, names().formatMessage);
    if (method.ptr() == state().Formatter_formatMessage.ptr()) mode = MessageMode::native;
    if (method.ptr() == state().colourizing_formatMessage.ptr()) mode = MessageMode::colour_then_native;
    if (plain)
        for (auto& slot : known)
            if (!slot.first) {
                slot = {type, mode};
                break;
            }
    return mode;
}

}  // namespace

// record.getMessage(): str(msg), merged with args when there are any.
nb::object get_message(const PlainAttrs& rec, bool plain) {
    nb::handle record = rec.object();
    if (!plain && type_attr(record, names().getMessage).ptr() != state().LogRecord_getMessage.ptr()) {
        PyObject* got = PyObject_CallMethodNoArgs(record.ptr(), names().getMessage.ptr());
        if (!got) core::py::raise_current();
        return nb::steal(got);
    }
    nb::object msg = rec[names().msg];
    if (!PyUnicode_CheckExact(msg.ptr())) msg = core::py::str(msg);
    nb::object args = rec[names().args];
    if (!core::py::truthy(args)) return msg;
    PyObject* merged = PyNumber_Remainder(msg.ptr(), args.ptr());
    if (!merged) core::py::raise_current();
    return nb::steal(merged);
}

void format_into(TextBuffer& out, nb::handle self, nb::handle record) {
    bool plain_record = is_plain_record(record), plain_formatter = is_plain_formatter(self);
    PlainAttrs rec(record, plain_record);
    PlainAttrs formatter(self, plain_formatter);
    nb::object message = get_message(rec, plain_record);
    if (uses_time(formatter, plain_formatter)) rec.set(names().asctime, format_time(formatter, plain_formatter, rec));

    nb::object exc_info = rec[names().exc_info];
    if (core::py::truthy(exc_info) && !core::py::truthy(rec[names().exc_text]))
        rec.set(names().exc_text, call_method(self, names().formatException, exc_info));
    nb::object exc_text = rec[names().exc_text];
    if (core::py::truthy(exc_text)) message = append_block(message, exc_text);
    nb::object stack_info = rec[names().stack_info];
    if (core::py::truthy(stack_info))
        message = append_block(message, call_method(self, names().formatStack, stack_info));
    rec.set(names().message, message);

    FreshParts fresh;
    nb::object items = items_of(record, plain_record, &fresh);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    MessageMode mode = message_mode(self, plain_formatter);
    nb::object defaults;
    std::shared_ptr<LineFormat> fmt;
    if (mode != MessageMode::python) {
        fmt = native_format(formatter, defaults);
        if (!fmt) mode = MessageMode::python;
    }
    if (mode == MessageMode::native && fresh.built && n > 1 && render_fresh_parts(out, *fmt, items, fresh)) return;
    static const nb::handle newline = names()._n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.add(newline);
        nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
        if (mode == MessageMode::python) {
            nb::object line = call_method(self, names().formatMessage, item);
            if (PyUnicode_CheckExact(line.ptr())) {
                out.add(line);
            } else {
                // Whatever formatMessage returns is joined as text is joined.
                if (!PyUnicode_Check(line.ptr())) {
                    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                                 Py_TYPE(line.ptr())->tp_name);
                    core::py::raise_current();
                }
                PyObject* text = PyUnicode_FromObject(line.ptr());
                if (!text) core::py::raise_current();
                out.add(nb::steal(text));
            }
        } else {
            if (mode == MessageMode::colour_then_native) call_method(self, names()._apply_colour, item);
            render_into(out, *fmt, item, defaults);
        }
    }
}

nb::object format_record(nb::handle self, nb::handle record) {
    TextBuffer out;
    format_into(out, self, record);
    return out.finish();
}

namespace {

core::Kept NorikLogFormatter_cls;
core::Kept ScreenFormatter_cls;

// What format() stands in for, or reads straight from the formatter's dict.
const std::initializer_list<const char*> FORMATTER_RELIES_ON = {
    "format",      "converter",     "formatMessage", "usesTime", "formatTime", "formatException",
    "formatStack", "_apply_colour", "_style",        "datefmt",  "__init__"};

void define_norik_formatter() {
    core::ClassBuilder b(state().module, "NorikLogFormatter", {core::py::import_attr("logging", "Formatter")});
    b.def("__init__", "self, *args, **kwargs", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        nb::object init = core::py::import_attr("logging", "Formatter").attr(names().dunder_init);
        nb::list all = core::py::new_list();
        all.append(self);
        for (nb::handle h : args) all.append(h);
        PyObject* r = PyObject_Call(init.ptr(), nb::tuple(all).ptr(), kwargs.ptr());
        if (!r) core::py::raise_current();
        Py_DECREF(r);
        nb::object logging = core::py::global(state().module, "logging");
        logging.attr(names().setLogRecordFactory)(core::py::global(state().module, "NorikLogRecord"));
    });
    b.def("converter", "self, seconds", [](nb::handle, nb::handle seconds) { return converter_impl(seconds); });
    b.def("format", "self, record", [](nb::handle self, nb::handle record) { return format_record(self, record); });
    b.relies_on(FORMATTER_RELIES_ON);
    nb::object cls = b.finish();
    nb::object dict = cls.attr(names().dunder_dict);
    state().norik_converter = nb::object(dict["converter"]);
    state().norik_format = nb::object(dict["format"]);
    NorikLogFormatter_cls = cls;
    state().plain_formatters.push_back((PyTypeObject*)NorikLogFormatter_cls.ptr());
    state().NorikLogFormatter = NorikLogFormatter_cls.get();
}

void define_screen_formatter() {
    core::ClassBuilder b(state().module, "ScreenFormatter", {NorikLogFormatter_cls});
    b.attr("TIMESTAMP_FORMAT", core::py::text("%Y-%m-%dT%H:%M:%S"));
    b.attr("MESSAGE_FORMAT", core::py::text("%(asctime)s: %%%(norik_appname)s-%(norik_msgname)s: %(message)s"));
    b.def("__init__", "self", [](nb::handle self) {
        core::super(ScreenFormatter_cls, self)
            .attr(names().dunder_init)(nb::arg("fmt") = self.attr(names().MESSAGE_FORMAT),
                                       nb::arg("datefmt") = self.attr(names().TIMESTAMP_FORMAT));
    });
    b.relies_on(FORMATTER_RELIES_ON);
    ScreenFormatter_cls = b.finish();
    state().plain_formatters.push_back((PyTypeObject*)ScreenFormatter_cls.ptr());
}

nb::object define_fixed(const char* name, std::initializer_list<nb::handle> bases, const char* message_format) {
    core::ClassBuilder b(state().module, name, bases);
    b.attr("MESSAGE_FORMAT", core::py::text(message_format));
    b.relies_on(FORMATTER_RELIES_ON);
    nb::object cls = b.finish();
    state().plain_formatters.push_back((PyTypeObject*)cls.ptr());
    return cls;
}

}  // namespace

void define_formatters() {
    define_norik_formatter();
    define_screen_formatter();
    nb::object coloured_level = core::py::global(state().module, "ColouredLogLevelFormatter");
    define_fixed("ColouredScreenFormatter", {coloured_level, ScreenFormatter_cls},
                 "%(asctime)s: %%%(norik_appname)s-%(norik_msgname)s: %(coloured_message)s");
    nb::object tasklog =
        define_fixed("TaskLogFormatter", {ScreenFormatter_cls},
                     "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norik_appname)s-%(norik_sev)s-%(norik_msgname)s: "
                     "%(tags)s%(message)s");
    define_fixed("ColouredTaskLogFormatter", {coloured_level, tasklog},
                 "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norik_appname)s-%(norik_sev)s-%(norik_msgname)s: "
                 "%(tags)s%(coloured_message)s");
}

}  // namespace vyrex::norik
