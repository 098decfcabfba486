// The framework's log records, formatters and handlers.
//
// Every record of every job goes through this module, so the per-record path
// (record construction, formatting, emitting) works on C++ data and calls
// back into the interpreter only where a caller may have replaced a method,
// a formatter setting or a module-level name; whenever such a replacement is
// seen, the interpreter-level method runs instead, so behaviour stays the
// one a Python reader of the classes expects.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/norik/names.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace vyrex::norik {

// Objects of the module and of the logging package that the hot paths compare
// against or call. Filled once at import; references are kept for the life of
// the process (the module is never unloaded).
struct State {
    core::Kept module;
    // logging
    core::Kept LogRecord_init, LogRecord_getMessage, Formatter_formatMessage, Formatter_usesTime, Formatter_formatTime,
        Handler_format, StreamHandler_flush, PercentStyle, default_formatter;
    core::Kept socket_gethostname, threading_active_count;
    // colour
    core::Kept colourizing_formatMessage;
    // this module's classes and the functions the fast paths recognise
    core::Kept Filterer_filter, Handler_handle, Handler_acquire, Handler_release;
    core::Kept NorikLogTags, NorikLogRecordPart, NorikLogRecord, NorikLogFormatter;
    // The module's formatter and handler classes, whose instances keep their
    // settings in plain attributes (no descriptor of those names in the class).
    std::vector<PyTypeObject*> plain_formatters;
    core::Kept TaskLogHandler;
    core::Kept norik_format, norik_converter, record_iter, tasklog_emit, screen_emit;
};

State& state();

// A class attribute as the type sees it (the function object for a method).
nb::object type_attr(nb::handle obj, nb::handle name);

// Definitions, in the order the module creates them.
void define_record_classes();
void define_formatters();
void define_screen_handler();
void define_tasklog_handler();

// The standard record's fields set natively on `self` from the record
// factory's positional arguments, or stored in the dict `into` (which holds
// base_fields_template()'s keys) when it is given; false when nothing was set
// and the interpreter's LogRecord.__init__ has to run.
bool init_base_record(nb::handle self, PyObject* const* args, Py_ssize_t nargs, PyObject* into);
// A dict of the standard fields' names in the constructor's order, values none.
nb::object base_fields_template();
// The standard fields' values computed natively, as new references in
// `values` (base_field_count() of them, in the order of base_field_names());
// false when the interpreter's constructor has to run.
bool base_record_values(PyObject* const* args, Py_ssize_t nargs, nb::object* values);
int base_field_count();
PyObject* const* base_field_names();
// Takes the interpreter's objects the native record fields stand in for and
// checks the native fields against the interpreter's on one record.
void setup_base_record();
bool base_record_fast_path();

// One text built from pieces with a single allocation and copy: the lines
// of a record and the handler's terminator become one text and one write.
// Characters are copied in as they come, one byte each while all of them are
// below 256, four bytes each from the first wider one on.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    // A str (its characters are copied).
    void add(nb::handle text) {
        PyObject* t = text.ptr();
        size_t n = (size_t)PyUnicode_GET_LENGTH(t);
        // Most pieces are narrow texts copied into a narrow buffer with room.
        if (width_ == 1 && PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND && length_ + n <= capacity_) {
            Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(t);
            if (m > maxchar_) maxchar_ = m;
            memcpy(data_ + length_, PyUnicode_DATA(t), n);
            length_ += n;
            return;
        }
        add_slow(t);
    }
    // ASCII characters.
    void add_ascii(const char* text, size_t size) {
        if (width_ == 1 && length_ + size <= capacity_) {
            memcpy(data_ + length_, text, size);
            length_ += size;
            return;
        }
        add_ascii_slow(text, size);
    }
    void add_long(long long value);
    nb::object finish() const;
    // Empty again, keeping the room it has.
    void clear() {
        length_ = 0;
        if (width_ == 4) {
            // Narrow again: the heap store holds a quarter as many characters.
            width_ = 1;
        }
        maxchar_ = 127;
    }

private:
    // A record's lines fit the inline store; longer ones move to the heap.
    static constexpr size_t INLINE_BYTES = 2048;
    char inline_[INLINE_BYTES];
    std::vector<char> heap_;
    char* data_ = inline_;
    size_t capacity_ = INLINE_BYTES;  // bytes
    size_t length_ = 0;               // characters
    int width_ = 1;                   // bytes per character: 1 or 4
    Py_UCS4 maxchar_ = 127;           // the widest kind's bound seen, as PyUnicode_New wants it

    // Room for `more` characters of the current width.
    void reserve(size_t more);
    void widen();
    void add_slow(PyObject* text);
    void add_ascii_slow(const char* text, size_t size);
};

// Attribute reads of an object whose class defines no descriptor for the
// names read: straight from its __dict__, by attribute lookup when the name
// is not there (class attributes) or for any other class.
class PlainAttrs {
public:
    PlainAttrs(nb::handle obj, bool plain);
    nb::object operator[](nb::handle name) const;
    // obj.name = value, into the dict when the reads come from it.
    void set(nb::handle name, nb::handle value) const;
    nb::handle object() const { return obj_; }

private:
    nb::handle obj_;
    nb::object dict_;
};
bool is_plain_record(nb::handle record);
bool is_plain_formatter(nb::handle formatter);

// Hot-path entry points shared between the files.
nb::object tags_str(nb::handle tags);
// The tags field appended to `out`, as tags_str gives it.
void tags_into(TextBuffer& out, nb::handle tags);
// Parts that one call of record_items built from their record's dict alone,
// with no code but the interpreter's running in between: each part's fields
// other than seqnum, tags and message are the same objects in every part,
// and those three are the ones listed here (borrowed: the parts hold them).
struct FreshParts {
    static constexpr Py_ssize_t MAX = 64;
    bool built = false;
    PyObject* seqnum[MAX];
    PyObject* tags[MAX];
    PyObject* part_tag[MAX];
    PyObject* message[MAX];
};

// The items a record yields when iterated: itself, or its line parts.
nb::object record_items(nb::handle record, FreshParts* fresh = nullptr);
nb::object format_record(nb::handle formatter, nb::handle record);
// The lines of format_record appended to `out`.
void format_into(TextBuffer& out, nb::handle formatter, nb::handle record);
// StreamHandler.emit, with the formatting and flushing fast paths.
// `lock_held`: the caller holds the handler's own lock object, so the flush
// need not take it again.
void stream_emit(nb::handle handler, nb::handle record, bool lock_held = false);
// For a task-log handler without a stream: false when the record is to be
// dropped, true when it goes on (a closed handler opened its file again).
bool reopen_closed(nb::handle handler);
// Handler.handle, emitting through stream_emit when emit is the module's own.
nb::object handle_record(nb::handle handler, nb::handle record);

}  // namespace vyrex::norik
