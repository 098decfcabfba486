// Byte-exact reading of text files that may be gigabytes long: slices, line
// paging, tail positions.
//
// Everything here works on bytes and runs without the GIL (executor jobs).
// Positions and sizes are byte offsets; lines end only at "\n" (a "\r" stays
// part of its line). Text is never decoded here: the caller decodes the bytes
// it gets back with the interpreter's codec. What this file guarantees is that
// those bytes never cut a character in two:
//   - a byte range of a page holds exactly the characters that *begin* in it,
//     so consecutive pages neither split, lose nor repeat a character;
//   - line scans validate every byte they consume (UTF-8), so a scan that
//     passes over text the interpreter could not decode reports it, as reading
//     the same lines through a text file would.
// Files are read in large blocks; newline counting and the ASCII check work
// sixteen bytes at a time, so a scan runs at memory speed and keeps only the
// page it was asked for.
//
// Failures are thrown as core::py::py_exception: OSError with errno and file name
// for the file system, ValueError for a negative position.
#pragma once

#include "core/py.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::textfile {

// How characters are laid out in bytes of the text encoding.
enum class Charset {
    utf8,         // character starts are recognised, consumed bytes validated
    single_byte,  // every byte is a character; nothing to validate
};

// Bytes that do not decode, found while scanning: the caller decodes `bytes`
// with the interpreter's codec to raise its own error for them.
struct BadText {
    int64_t position = 0;  // byte offset in the file of the offending sequence
    std::string bytes;     // the offending sequence and what follows, up to 4 bytes
};

// Size in bytes of the file (links followed).
int64_t file_size(const std::string& path);

// Bytes read from a file, in a buffer of their own that is never filled
// before the read.
struct PageBytes {
    std::unique_ptr<char[]> buffer;  // the page is `size` bytes of it from `offset`
    size_t offset = 0, size = 0;
    std::string gathered;  // or, read block by block, this

    std::string_view bytes() const {
        return buffer ? std::string_view(buffer.get() + offset, size) : std::string_view(gathered);
    }
};

// The bytes of the characters that begin in [begin, end) of the file; `end`
// < 0 means to the end of the file. A character that begins before `end` and
// ends after it is taken whole.
PageBytes read_page(const std::string& path, int64_t begin, int64_t end, Charset charset);

// Lines read from byte `start`: all lines to the end of the file when `bound`
// <= 0, else every line up to and including the one with which the bytes read
// exceed `bound`.
struct LineScan {
    int64_t count = 0;           // lines read (a last line without "\n" counts)
    int64_t end = 0;             // byte offset just after the last line read
    std::string page;            // bytes of the requested lines, joined
    std::optional<BadText> bad;  // first undecodable sequence among the lines read
};

// `page_begin`/`page_end`: indices of the lines to keep, [page_begin,
// page_end), both >= 0; nothing is kept when page_end <= page_begin.
LineScan scan_lines(const std::string& path, int64_t start, int64_t bound, int64_t page_begin, int64_t page_end,
                    Charset charset);

// Where a tail of the file from `start` should begin to show the last line
// and the `line_offset` lines before it.
struct TailStart {
    int64_t lines = 0;        // lines from `start` to the end of the file
    int64_t start_line = 0;   // max(lines - 1 - line_offset, 0)
    int64_t start_bytes = 0;  // byte offset at which line `start_line` begins
    bool past_end = false;    // start_line >= lines (line_offset < 0)
    std::optional<BadText> bad;
};

TailStart tail_start(const std::string& path, int64_t start, int64_t line_offset, Charset charset);

// The lines of the slice that `scan_lines` reads (from byte `start`, up to
// and including the line with which the bytes read exceed `bound`; to the end
// of the file when `bound` <= 0), handed to `on_block` in consecutive blocks
// of whole lines, for scans that keep no page. Only the last block may end
// without "\n"; a line longer than a block is handed whole. Stops early when
// `on_block` returns false. Bytes are not validated: the scan decides.
void scan_slice_blocks(const std::string& path, int64_t start, int64_t bound,
                       const std::function<bool(std::string_view)>& on_block);

}  // namespace core::textfile
