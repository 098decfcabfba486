// Reading rules of the framework's task-log lines, on UTF-8 text.
//
// A task-log line reads "seq: host: dateTtime: %APP-SEV-NAME: %[k=v]...: message".
// These helpers answer the questions a reader of such a log asks of one line,
// with the same results the interpreter's str operations give (split at ": ",
// split at "T", strip()), so callers can scan gigabytes without making strings.
// All views returned point into the line that was passed in.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace core::tasklog {

// str.strip() / str.rstrip() without arguments: Unicode white space at the ends.
std::string_view strip(std::string_view text);
std::string_view rstrip(std::string_view text);

// Pieces of `line.split(": ")`: occurrences of ": " plus one.
std::size_t count_fields(std::string_view line);

// A line the task-log formatter wrote: the host occurs in it (an empty host
// occurs everywhere) and it has at least five ": "-separated pieces.
bool has_line_prefix(std::string_view line, std::string_view host);

// line.split(": ")[2].split("T")[1], or nothing when a piece is missing.
std::optional<std::string_view> line_time(std::string_view line);

// The text after the first "]: " (the end of the tags field), if any.
std::optional<std::string_view> message_part(std::string_view line);

}  // namespace core::tasklog
