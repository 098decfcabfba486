/*
 * Trims and splits log lines by moving byte offsets over string views, so no text is copied. Field
 * access goes through one splitter, which line_time applies twice, while counting and the prefix
 * test step from separator to separator themselves. Trimming decodes whole characters from either
 * end. No state is kept between calls, and a result is usable only while the caller's text lives.
 */
#include "core/tasklog.hpp"
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace core::tasklog {
namespace {

constexpr std::string_view kFieldSep = ": ";

bool is_space(std::uint32_t c) {
    // The range 0x1c to 0x20 takes in four control separators that C's isspace leaves out.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
    switch (c) {
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200a;
    }
}

bool is_continuation(unsigned char b) {
    return (b & 0xc0) == 0x80;
}

std::size_t leading_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length;
        if (!is_space(core::utf8::decode_at(text, pos, length))) break;
        pos += length;
    }
    return pos;
}

std::size_t trailing_space_start(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Back up over continuation bytes to the lead byte, since white space such as U+3000 takes
        // three bytes.
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t length;
        // The decoded character must end exactly at `end`; otherwise stray continuation bytes
        // after a space would be cut off with it.
        if (!is_space(core::utf8::decode_at(text, start, length)) || start + length != end) break;
        end = start;
    }
    return end;
}

// The n-th (from 0) piece of text.split(sep).
std::optional<std::string_view> piece(std::string_view text, std::string_view sep, std::size_t n) {
    // For "a: b: c" and n = 2, start moves 0, 3, 6 and the piece is "c".
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t found = text.find(sep, start);
        if (found == std::string_view::npos) return std::nullopt;
        start = found + sep.size();
    }
    std::size_t end = text.find(sep, start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string_view strip(std::string_view text) {
    // Trimming the end first leaves all-blank text empty, so the forward scan has nothing to
    // decode.
    text = rstrip(text);
    return text.substr(leading_space(text));
}

std::string_view rstrip(std::string_view text) {
    return text.substr(0, trailing_space_start(text));
}

std::size_t count_fields(std::string_view line) {
    std::size_t count = 1;
    for (std::size_t pos = line.find(kFieldSep); pos != std::string_view::npos;
         pos = line.find(kFieldSep, pos + kFieldSep.size()))
        ++count;
    return count;
}

bool has_line_prefix(std::string_view line, std::string_view host) {
    // The host comes from the results file: a search whose time grows with
    // the host's length times the line's would let a long host and long
    // lines stall the scan, so the system's linear search is used.
    if (!host.empty() && !::memmem(line.data(), line.size(), host.data(), host.size())) return false;
    // Stop counting at five: only "five or more" matters.
    std::size_t count = 1;
    for (std::size_t pos = line.find(kFieldSep); pos != std::string_view::npos;
         pos = line.find(kFieldSep, pos + kFieldSep.size()))
        if (++count >= 5) return true;
    return false;
}

std::optional<std::string_view> line_time(std::string_view line) {
    auto stamp = piece(line, kFieldSep, 2);
    if (!stamp) return std::nullopt;
    // A third field "1T2T3" gives "2": the piece stops at the next "T".
    return piece(*stamp, "T", 1);
}

std::optional<std::string_view> message_part(std::string_view line) {
    constexpr std::string_view kTagsEnd = "]: ";
    std::size_t pos = line.find(kTagsEnd);
    if (pos == std::string_view::npos) return std::nullopt;
    // Later marks stay in the message: "x]: a]: b" gives "a]: b".
    return line.substr(pos + kTagsEnd.size());
}

}  // namespace core::tasklog
