/*
 * Finds device executions in log text fed block by block and collects a record of each, with its
 * line range, times and, where no title is known, a log preview. While no execution is open, feed
 * takes a fast byte scan that jumps to lines holding "+++"; otherwise it walks line by line. Both
 * paths hand lines to line(), which closes and opens executions. line_index_ runs on across
 * blocks, so blocks must arrive in order and both paths must count the lines they pass.
 */
#include "log/commands/parser/_base_reader_core/execution_scan.hpp"

#include <cstring>

#include "core/tasklog.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vyrex::base_reader {

namespace tasklog = core::tasklog;

// Adds to newlines without resetting it, so the caller sets the starting value.
std::size_t scan_to_plus(const char* data, std::size_t size, std::int64_t& newlines) {
    std::size_t pos = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i plus = _mm_set1_epi8('+');
    while (pos + 16 <= size) {
        // Byte counters hold at most 255 blocks before they are summed.
        __m128i counts = _mm_setzero_si128();
        std::size_t blocks = 0;
        for (; blocks < 255 && pos + 16 <= size; ++blocks, pos += 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, plus))) break;
            // A matching byte compares to 0xFF, that is -1, so subtracting the mask adds one to
            // its counter.
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(chunk, nl));
        }
        __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        // The sums sit in two 64-bit halves of at most 8 * 255 = 2040 each, so 16 bits of the
        // upper half are enough.
        newlines += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
        if (blocks < 255 && pos + 16 <= size) break;  // a '+' lies in this block
    }
#endif
    // Takes the tail shorter than 16 bytes, or the block where a '+' was seen, whose newlines are
    // not counted yet.
    for (; pos < size; ++pos) {
        if (data[pos] == '+') return pos;
        newlines += data[pos] == '\n';
    }
    return size;
}

void ExecutionScan::feed(std::string_view lines) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
        // Tested again on each round, since the line just handled may have opened or closed an
        // execution.
        if (!open_) {
            scan_closed(lines, pos);
            continue;
        }
        std::size_t end = lines.find('\n', pos);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        line(lines.substr(pos, end - pos));
        pos = end;
    }
}

// Skips to the next line holding "+++", counting the lines passed, and hands
// that line on. Leaves pos at the end of the block when there is none.
void ExecutionScan::scan_closed(std::string_view lines, std::size_t& pos) {
    const char* data = lines.data();
    std::size_t line_start = pos;
    std::size_t search = pos;
    std::size_t found;
    while (true) {
        std::int64_t newlines = 0;
        found = search + scan_to_plus(data + search, lines.size() - search, newlines);
        line_index_ += newlines;
        if (found >= lines.size()) {
            // An unterminated last line still counts as a line.
            if (lines.back() != '\n' && lines.size() > line_start) ++line_index_;
            pos = lines.size();
            return;
        }
        // Without a newline since the last stop, the '+' is still on the same line and line_start
        // stands.
        if (newlines) {
            const void* last = memrchr(data + search, '\n', found - search);
            line_start = static_cast<const char*>(last) - data + 1;
        }
        if (found + 2 < lines.size() && data[found + 1] == '+' && data[found + 2] == '+') break;
        search = found + 1;
    }
    std::size_t end = lines.find('\n', found);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    line(lines.substr(line_start, end - line_start));
    pos = end;
}

void ExecutionScan::line(std::string_view raw) {
    std::string_view text = tasklog::strip(raw);
    // Closing comes first and falls through to the banner test, so one line can end an execution
    // and start the next.
    if (open_ && is_prefix_line(text)) close(text);
    if (open_) {
        if (open_is_ping_ && !open_has_title_) {
            if (auto ip = rules_.match_ping_ip(text)) {
                open_->ping_title = std::move(*ip);
                open_has_title_ = true;
            }
        }
        if (preview_lines_ < kPreviewLines) {
            preview_.append(raw);
            ++preview_lines_;
        }
    } else if (text.find("+++") != std::string_view::npos && is_prefix_line(text)) {
        open_if_banner(text, raw);
    }
    ++line_index_;
}

bool ExecutionScan::is_prefix_line(std::string_view line) const {
    if (!rules_.host) throw HostMissing();
    return tasklog::has_line_prefix(line, *rules_.host);
}

void ExecutionScan::open_if_banner(std::string_view line, std::string_view raw) {
    auto message = tasklog::message_part(line);
    if (!message) return;
    auto groups = rules_.match_banner(*message);
    if (!groups) return;
    ScannedExecution execution;
    execution.start_line = line_index_;
    if (auto time = tasklog::line_time(line)) execution.start_time.emplace(*time);
    execution.groups = std::move(*groups);
    open_has_title_ = false;
    open_is_ping_ = false;
    for (const auto& [name, value] : execution.groups) {
        if (name == "title") open_has_title_ = true;
        if (name == "execute_type") open_is_ping_ = value && *value == "ping";
    }
    open_ = std::move(execution);
    // The banner is itself the first preview line.
    preview_.assign(raw);
    preview_lines_ = 1;
}

void ExecutionScan::close(std::string_view line) {
    ScannedExecution& execution = *open_;
    execution.end_line = line_index_;
    if (auto time = tasklog::line_time(line)) execution.stop_time.emplace(*time);
    if (!open_has_title_) {
        if (execution.end_line - execution.start_line <= static_cast<std::int64_t>(kPreviewLines))
            execution.logs.emplace(tasklog::rstrip(preview_));
        else
            execution.logs.emplace(preview_ + "(truncate)");
    }
    closed_.push_back(std::move(execution));
    // Moving the value out leaves the optional engaged, so only reset() returns feed to the closed
    // scan.
    open_.reset();
}

}  // namespace vyrex::base_reader
