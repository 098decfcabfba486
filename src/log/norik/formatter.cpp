// Formatters of the screen and task-log lines. Every line of a multi-line
// message (exception and stack text included) gets a full header.
//
// The line formats are percent-style formats of plain "%(name)s" fields. They
// are parsed once per format text and filled from the record's attributes in
// C++; a formatter whose style, formatMessage, formatTime or converter was
// replaced by a caller goes through the replaced method instead.
#include "log/norik/norik.hpp"

#include "core/module.hpp"

#include <datetime.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace norik {

TextBuffer::~TextBuffer() {
    for (size_t i = 0; i < piece_count_; ++i) Py_XDECREF(piece(i).text);
}

void TextBuffer::push(const Piece& p) {
    if (piece_count_ < INLINE_PIECES) inline_pieces_[piece_count_] = p;
    else more_pieces_.push_back(p);
    ++piece_count_;
}

void TextBuffer::add(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return;
    push({Py_NewRef(text.ptr()), 0, (size_t)n});
    length_ += n;
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(text.ptr());
    if (m > maxchar_) maxchar_ = m;
}

void TextBuffer::add_ascii(const char* text, size_t size) {
    if (size == 0) return;
    if (more_ascii_.empty() && ascii_size_ + size > INLINE_ASCII) more_ascii_.assign(inline_ascii_, ascii_size_);
    if (more_ascii_.empty()) memcpy(inline_ascii_ + ascii_size_, text, size);
    else more_ascii_.append(text, size);
    push({nullptr, ascii_size_, size});
    ascii_size_ += size;
    length_ += (Py_ssize_t)size;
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
    PyObject* result = PyUnicode_New(length_, maxchar_);
    if (!result) core::raise_current();
    int kind = PyUnicode_KIND(result);
    void* data = PyUnicode_DATA(result);
    Py_ssize_t at = 0;
    for (size_t i = 0; i < piece_count_; ++i) {
        const Piece& piece = this->piece(i);
        if (!piece.text) {
            const char* src = ascii() + piece.offset;
            if (kind == PyUnicode_1BYTE_KIND) {
                memcpy((char*)data + at, src, piece.size);
            } else {
                for (size_t i = 0; i < piece.size; ++i) PyUnicode_WRITE(kind, data, at + (Py_ssize_t)i, (Py_UCS4)src[i]);
            }
        } else if (PyUnicode_KIND(piece.text) == kind) {
            memcpy((char*)data + at * kind, PyUnicode_DATA(piece.text), piece.size * (size_t)kind);
        } else if (PyUnicode_CopyCharacters(result, at, piece.text, 0, (Py_ssize_t)piece.size) < 0) {
            Py_DECREF(result);
            core::raise_current();
        }
        at += (Py_ssize_t)piece.size;
    }
    return nb::steal(result);
}

namespace {

nb::object call_method1(nb::handle obj, const char* name, nb::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), intern(name).ptr(), arg.ptr());
    if (!r) core::raise_current();
    return nb::steal(r);
}

nb::object instance_dict(nb::handle obj) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) core::raise_current();
    return nb::steal(d);
}

// ---------------------------------------------------------------------------
// Percent-style line formats

struct Piece {
    bool field;
    nb::object text;  // literal text, or the field name
};

struct LineFormat {
    nb::object source;  // the format text this was parsed from (identity is the cache key)
    bool simple = true;  // only "%(name)s" fields and "%%"
    bool uses_time = false;
    std::vector<Piece> pieces;
};

std::shared_ptr<LineFormat> parse_format(nb::handle fmt) {
    auto parsed = std::make_shared<LineFormat>();
    parsed->source = nb::borrow(fmt);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(fmt.ptr(), &size);
    if (!text) core::raise_current();
    std::string_view s(text, (size_t)size);
    parsed->uses_time = s.find("%(asctime)") != std::string_view::npos;
    std::string literal;
    auto flush_literal = [&] {
        if (literal.empty()) return;
        parsed->pieces.push_back({false, nb::str(literal.data(), literal.size())});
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
        parsed->pieces.push_back({true, nb::str(name.data(), name.size())});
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
    if (!key_error) core::raise_current();
    nb::object key = nb::steal(key_error);
    nb::str text = nb::str("Formatting field not found in record: {}").format(core::str(key));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    PyObject* exc = core::fetch_exception();
    PyException_SetContext(exc, key.release().ptr());
    core::restore_exception(exc);
    core::raise_current();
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
    out.add(core::str(value));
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
            if (PyErr_Occurred()) core::raise_current();
            raise_missing_field(piece.text);
        }
        field_into(out, nb::borrow(value));  // held: the field's __str__ may change the record
    }
}

// The parsed format of a formatter whose style is the standard percent style
// and may be filled natively; null otherwise.
std::shared_ptr<LineFormat> native_format(nb::handle self, nb::object& defaults) {
    nb::object style = nb::getattr(self, NORIK_NAME("_style"), nb::none());
    if (Py_TYPE(style.ptr()) != (PyTypeObject*)state().PercentStyle.ptr()) return nullptr;
    nb::object fmt = style.attr(NORIK_NAME("_fmt"));
    if (!PyUnicode_Check(fmt.ptr())) return nullptr;
    auto parsed = line_format(fmt);
    if (!parsed->simple) return nullptr;
    defaults = nb::getattr(style, NORIK_NAME("_defaults"), nb::none());
    if (!defaults.is_none() && !PyDict_Check(defaults.ptr())) return nullptr;
    return parsed;
}

// ---------------------------------------------------------------------------
// Time stamps

nb::object converter_impl(nb::handle seconds) {
    nb::object when = global("get_time")(seconds);
    PyObject* r = PyObject_CallMethod(when.ptr(), "timetuple", nullptr);
    if (!r) core::raise_current();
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
    static PyObject* struct_time = core::import_attr("time", "struct_time").release().ptr();
    static PyObject* native_fmt = PyUnicode_InternFromString("%Y-%m-%dT%H:%M:%S");
    if (Py_TYPE(ct.ptr()) == (PyTypeObject*)struct_time && PyUnicode_Check(datefmt.ptr()) &&
        PyUnicode_Compare(datefmt.ptr(), native_fmt) == 0) {
        long f[9];
        static const long lows[9] = {1000, 1, 1, 0, 0, 0, 0, 1, -1};
        static const long highs[9] = {9999, 12, 31, 23, 59, 61, 6, 366, 1};
        bool ok = true;
        for (Py_ssize_t i = 0; i < 9 && ok; ++i) ok = field_in(ct.ptr(), i, lows[i], highs[i], f[i]);
        if (ok) {
            char buf[32];
            int n = snprintf(buf, sizeof buf, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", f[0], f[1], f[2], f[3], f[4],
                             f[5]);
            return nb::str(buf, (size_t)n);
        }
    }
    return core::import_attr("time", "strftime")(datefmt, ct);
}

bool is_our_converter(nb::handle self, nb::handle bound) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == state().norik_converter.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// The time stamp straight from get_time's datetime, for the task-log format:
// the same text that strftime gives for its timetuple(). Invalid when the
// value or the format is anything else.
nb::object native_timestamp(nb::handle datefmt, nb::handle when) {
    static PyObject* native_fmt = PyUnicode_InternFromString("%Y-%m-%dT%H:%M:%S");
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) core::raise_current();
    }
    if (!PyDateTime_CheckExact(when.ptr()) || !PyUnicode_Check(datefmt.ptr()) ||
        PyUnicode_Compare(datefmt.ptr(), native_fmt) != 0)
        return nb::object();
    int year = PyDateTime_GET_YEAR(when.ptr());
    if (year < 1000 || year > 9999) return nb::object();
    int fields[6] = {year, PyDateTime_GET_MONTH(when.ptr()), PyDateTime_GET_DAY(when.ptr()),
                     PyDateTime_DATE_GET_HOUR(when.ptr()), PyDateTime_DATE_GET_MINUTE(when.ptr()),
                     PyDateTime_DATE_GET_SECOND(when.ptr())};
    // Records come many to a second: the text of the last second is reused.
    static int last[6] = {};
    static core::Kept last_text;
    if (last_text.is_valid() && memcmp(fields, last, sizeof fields) == 0) return nb::borrow(last_text.get());
    char buf[19] = {(char)('0' + year / 1000), (char)('0' + year / 100 % 10), (char)('0' + year / 10 % 10),
                    (char)('0' + year % 10), '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
    for (int i = 1, at = 5; i < 6; ++i, at += 3) {
        buf[at] = (char)('0' + fields[i] / 10);
        buf[at + 1] = (char)('0' + fields[i] % 10);
    }
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(buf, sizeof buf));
    if (!text.is_valid()) core::raise_current();
    last_text = text;
    memcpy(last, fields, sizeof fields);
    return text;
}

nb::object format_time(nb::handle self, nb::handle record) {
    nb::object datefmt = self.attr(NORIK_NAME("datefmt"));
    if (type_attr(self, NORIK_NAME("formatTime")).ptr() != state().Formatter_formatTime.ptr() || !core::truthy(datefmt))
        return self.attr(NORIK_NAME("formatTime"))(record, datefmt);
    nb::object created = record.attr(NORIK_NAME("created"));
    nb::object converter = self.attr(NORIK_NAME("converter"));
    if (is_our_converter(self, converter)) {
        nb::object when = global("get_time")(created);
        nb::object stamp = native_timestamp(datefmt, when);
        if (stamp.is_valid()) return stamp;
        PyObject* ct = PyObject_CallMethodNoArgs(when.ptr(), NORIK_NAME("timetuple").ptr());
        if (!ct) core::raise_current();
        return strftime(datefmt, nb::steal(ct));
    }
    return strftime(datefmt, converter(created));
}

bool uses_time(nb::handle self) {
    if (type_attr(self, NORIK_NAME("usesTime")).ptr() == state().Formatter_usesTime.ptr()) {
        nb::object style = nb::getattr(self, NORIK_NAME("_style"), nb::none());
        if (Py_TYPE(style.ptr()) == (PyTypeObject*)state().PercentStyle.ptr()) {
            nb::object fmt = style.attr(NORIK_NAME("_fmt"));
            if (PyUnicode_Check(fmt.ptr())) return line_format(fmt)->uses_time;
        }
    }
    return core::truthy(self.attr(NORIK_NAME("usesTime"))());
}

// ---------------------------------------------------------------------------
// format

nb::object ends_with_newline(nb::handle text) { return text.attr(NORIK_NAME("endswith"))("\n"); }

nb::object append_block(nb::object message, nb::handle block) {
    nb::str nl("\n");
    if (!core::truthy(ends_with_newline(message))) message = nb::steal(PyNumber_Add(message.ptr(), nl.ptr()));
    if (!message.is_valid()) core::raise_current();
    PyObject* r = PyNumber_Add(message.ptr(), block.ptr());
    if (!r) core::raise_current();
    return nb::steal(r);
}

nb::object items_of(nb::handle record) {
    if (type_attr(record, NORIK_NAME("__iter__")).ptr() == state().record_iter.ptr()) return record_items(record);
    PyObject* seq = PySequence_Tuple(record.ptr());
    if (!seq) core::raise_current();
    return nb::steal(seq);
}

enum class MessageMode { python, native, colour_then_native };

MessageMode message_mode(nb::handle self) {
    nb::handle method = type_attr(self, NORIK_NAME("formatMessage"));
    if (method.ptr() == state().Formatter_formatMessage.ptr()) return MessageMode::native;
    if (method.ptr() == state().colourizing_formatMessage.ptr()) return MessageMode::colour_then_native;
    return MessageMode::python;
}

}  // namespace

// record.getMessage(): str(msg), merged with args when there are any.
nb::object get_message(nb::handle record) {
    if (type_attr(record, NORIK_NAME("getMessage")).ptr() != state().LogRecord_getMessage.ptr()) {
        PyObject* got = PyObject_CallMethodNoArgs(record.ptr(), NORIK_NAME("getMessage").ptr());
        if (!got) core::raise_current();
        return nb::steal(got);
    }
    nb::object msg = record.attr(NORIK_NAME("msg"));
    if (!PyUnicode_CheckExact(msg.ptr())) msg = core::str(msg);
    nb::object args = record.attr(NORIK_NAME("args"));
    if (!core::truthy(args)) return msg;
    PyObject* merged = PyNumber_Remainder(msg.ptr(), args.ptr());
    if (!merged) core::raise_current();
    return nb::steal(merged);
}

void format_into(TextBuffer& out, nb::handle self, nb::handle record) {
    nb::object message = get_message(record);
    if (uses_time(self)) nb::setattr(record, NORIK_NAME("asctime"), format_time(self, record));

    nb::object exc_info = record.attr(NORIK_NAME("exc_info"));
    if (core::truthy(exc_info) && !core::truthy(record.attr(NORIK_NAME("exc_text"))))
        nb::setattr(record, NORIK_NAME("exc_text"), call_method1(self, "formatException", exc_info));
    nb::object exc_text = record.attr(NORIK_NAME("exc_text"));
    if (core::truthy(exc_text)) message = append_block(message, exc_text);
    nb::object stack_info = record.attr(NORIK_NAME("stack_info"));
    if (core::truthy(stack_info)) message = append_block(message, call_method1(self, "formatStack", stack_info));
    nb::setattr(record, state().s_message, message);

    nb::object items = items_of(record);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    MessageMode mode = message_mode(self);
    nb::object defaults;
    std::shared_ptr<LineFormat> fmt;
    if (mode != MessageMode::python) {
        fmt = native_format(self, defaults);
        if (!fmt) mode = MessageMode::python;
    }
    static const nb::handle newline = intern("\n");
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.add(newline);
        nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
        if (mode == MessageMode::python) {
            nb::object line = call_method1(self, "formatMessage", item);
            if (PyUnicode_CheckExact(line.ptr())) {
                out.add(line);
            } else {
                // Whatever formatMessage returns is joined as text is joined.
                if (!PyUnicode_Check(line.ptr())) {
                    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                                 Py_TYPE(line.ptr())->tp_name);
                    core::raise_current();
                }
                PyObject* text = PyUnicode_FromObject(line.ptr());
                if (!text) core::raise_current();
                out.add(nb::steal(text));
            }
        } else {
            if (mode == MessageMode::colour_then_native) call_method1(self, "_apply_colour", item);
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

nb::handle NorikLogFormatter_cls;
nb::handle ScreenFormatter_cls;

void define_norik_formatter() {
    core::ClassBuilder b(state().module, "NorikLogFormatter", {core::import_attr("logging", "Formatter")});
    b.def("__init__", "self, *args, **kwargs", [](core::Args& a) -> nb::object {
        nb::object init = core::import_attr("logging", "Formatter").attr(NORIK_NAME("__init__"));
        nb::list args;
        args.append(a[0]);
        for (nb::handle h : a.varargs()) args.append(h);
        PyObject* r = PyObject_Call(init.ptr(), nb::tuple(args).ptr(), a.varkw().ptr());
        if (!r) core::raise_current();
        Py_DECREF(r);
        nb::object logging = global("logging");
        logging.attr(NORIK_NAME("setLogRecordFactory"))(global("NorikLogRecord"));
        return nb::none();
    });
    b.def("converter", "self, seconds", [](core::Args& a) -> nb::object { return converter_impl(a[1]); });
    b.def("format", "self, record", [](core::Args& a) -> nb::object { return format_record(a[0], a[1]); });
    nb::object cls = b.finish();
    nb::object dict = cls.attr(NORIK_NAME("__dict__"));
    state().norik_converter = nb::object(dict["converter"]).release();
    state().norik_format = nb::object(dict["format"]).release();
    NorikLogFormatter_cls = cls.release();
    state().NorikLogFormatter = NorikLogFormatter_cls;
}

void define_screen_formatter() {
    core::ClassBuilder b(state().module, "ScreenFormatter", {NorikLogFormatter_cls});
    b.attr("TIMESTAMP_FORMAT", nb::str("%Y-%m-%dT%H:%M:%S"));
    b.attr("MESSAGE_FORMAT", nb::str("%(asctime)s: %%%(norik_appname)s-%(norik_msgname)s: %(message)s"));
    b.def("__init__", "self", [](core::Args& a) -> nb::object {
        nb::handle self = a[0];
        core::super(ScreenFormatter_cls, self)
            .attr(NORIK_NAME("__init__"))(nb::arg("fmt") = self.attr(NORIK_NAME("MESSAGE_FORMAT")),
                              nb::arg("datefmt") = self.attr(NORIK_NAME("TIMESTAMP_FORMAT")));
        return nb::none();
    });
    ScreenFormatter_cls = b.finish().release();
}

nb::object define_fixed(const char* name, std::initializer_list<nb::handle> bases, const char* message_format) {
    core::ClassBuilder b(state().module, name, bases);
    b.attr("MESSAGE_FORMAT", nb::str(message_format));
    return b.finish();
}

}  // namespace

void define_formatters() {
    define_norik_formatter();
    define_screen_formatter();
    nb::object coloured_level = global("ColouredLogLevelFormatter");
    define_fixed("ColouredScreenFormatter", {coloured_level, ScreenFormatter_cls},
                 "%(asctime)s: %%%(norik_appname)s-%(norik_msgname)s: %(coloured_message)s");
    nb::object tasklog = define_fixed(
        "TaskLogFormatter", {ScreenFormatter_cls},
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norik_appname)s-%(norik_sev)s-%(norik_msgname)s: "
        "%(tags)s%(message)s");
    define_fixed("ColouredTaskLogFormatter", {coloured_level, tasklog},
                 "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norik_appname)s-%(norik_sev)s-%(norik_msgname)s: "
                 "%(tags)s%(coloured_message)s");
}

}  // namespace norik
