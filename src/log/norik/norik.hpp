// The framework's log records, formatters and handlers.
//
// Every record of every job goes through this module, so the per-record path
// (record construction, formatting, emitting) works on C++ data and calls
// back into the interpreter only where a caller may have replaced a method,
// a formatter setting or a module-level name; whenever such a replacement is
// seen, the interpreter-level method runs instead, so behaviour stays the
// one a Python reader of the classes expects.
#pragma once

#include "core/pyclass.hpp"

#include <string>
#include <vector>

namespace norik {

// Objects of the module and of the logging package that the hot paths compare
// against or call. Filled once at import; references are kept for the life of
// the process (the module is never unloaded).
struct State {
    nb::handle module;
    // logging
    nb::handle LogRecord_init, LogRecord_getMessage, Formatter_formatMessage, Formatter_usesTime, Formatter_formatTime,
        Handler_format, StreamHandler_flush, PercentStyle, default_formatter;
    nb::handle socket_gethostname, threading_active_count;
    // colour
    nb::handle colourizing_formatMessage;
    // this module's classes and the functions the fast paths recognise
    nb::handle Filterer_filter, Handler_handle, Handler_acquire, Handler_release;
    nb::handle NorikLogTags, NorikLogRecordPart, NorikLogRecord, NorikLogFormatter;
    nb::handle norik_format, norik_converter, record_iter, tasklog_emit, screen_emit;
    // cached texts
    nb::handle s_message, s_tags, s_seqnum, s_process, s_name, s_levelname;
};

State& state();

// Interned name, kept for the life of the process.
nb::handle intern(const char* text);

// The interned name of a literal, looked up once per place of use (hot paths).
#define NORIK_NAME(text) ([]() -> nb::handle { static const nb::handle name_ = ::norik::intern(text); return name_; }())

// A module-level name of this module, looked up at call time.
nb::object global(const char* name);

// A class attribute as the type sees it (the function object for a method).
nb::object type_attr(nb::handle obj, nb::handle name);

// Definitions, in the order the module creates them.
void define_record_classes();
void define_formatters();
void define_screen_handler();
void define_tasklog_handler();

// The standard record's fields set natively on `self` from the record
// factory's positional arguments; false when nothing was set and the
// interpreter's LogRecord.__init__ has to run.
bool init_base_record(nb::handle self, PyObject* const* args, Py_ssize_t nargs);
// Takes the interpreter's objects the native record fields stand in for and
// checks the native fields against the interpreter's on one record.
void setup_base_record();
bool base_record_fast_path();

// One text built from pieces with a single allocation and copy: the lines
// of a record and the handler's terminator become one text and one write.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer();
    // An exact str; the buffer keeps it alive.
    void add(nb::handle text);
    // ASCII characters, copied.
    void add_ascii(const char* text, size_t size);
    void add_long(long long value);
    nb::object finish() const;

private:
    struct Piece {
        PyObject* text;  // a held reference; null: `size` ASCII characters at `offset` of the ASCII store
        size_t offset, size;
    };
    // A record's line fits the inline stores; longer ones spill to the heap.
    static constexpr size_t INLINE_PIECES = 64, INLINE_ASCII = 512;
    Piece inline_pieces_[INLINE_PIECES];
    std::vector<Piece> more_pieces_;
    size_t piece_count_ = 0;
    char inline_ascii_[INLINE_ASCII];
    std::string more_ascii_;  // used once the inline store is full: then holds all ASCII text
    size_t ascii_size_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 127;

    void push(const Piece& piece);
    const Piece& piece(size_t i) const { return i < INLINE_PIECES ? inline_pieces_[i] : more_pieces_[i - INLINE_PIECES]; }
    const char* ascii() const { return more_ascii_.empty() ? inline_ascii_ : more_ascii_.data(); }
};

// Hot-path entry points shared between the files.
nb::object tags_str(nb::handle tags);
// The tags field appended to `out`, as tags_str gives it.
void tags_into(TextBuffer& out, nb::handle tags);
// The items a record yields when iterated: itself, or its line parts.
nb::object record_items(nb::handle record);
nb::object format_record(nb::handle formatter, nb::handle record);
// The lines of format_record appended to `out`.
void format_into(TextBuffer& out, nb::handle formatter, nb::handle record);
// StreamHandler.emit, with the formatting and flushing fast paths.
void stream_emit(nb::handle handler, nb::handle record);
// Handler.handle, emitting through stream_emit when emit is the module's own.
nb::object handle_record(nb::handle handler, nb::handle record);

}  // namespace norik
