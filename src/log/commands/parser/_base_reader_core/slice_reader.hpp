// Streams the lines of a section's slice of a task log in blocks of whole lines.
//
// The slice starts at byte `log_start` and, for a positive `log_size`, ends
// with the line during which the bytes read first exceed `log_size` (so a
// slice that ends exactly on a line end takes one more line); otherwise it runs
// to the end of the file. Only one block buffer is held at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vyrex::base_reader {

// Calls on_block with consecutive blocks of whole lines (the last block may end
// without "\n"); stops early when on_block returns false. Returns 0, or the
// errno of the failed open or read.
int read_slice_lines(const std::string& path, std::int64_t log_start, std::int64_t log_size,
                     const std::function<bool(std::string_view)>& on_block);

}  // namespace vyrex::base_reader
