/*
 * Reads a byte range of a log with positional reads into one growable buffer and hands it out in
 * runs of complete lines. Each pass appends a read behind the bytes left over and looks for the
 * newline that closes the range; failing that, it delivers up to the last newline and moves the
 * unfinished tail to the front. The view given to the callback points into that buffer, so it is
 * valid only during the call.
 */
#include "slice_reader.hpp"

#include "core/saturate.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

namespace vyrex::base_reader {
namespace {

constexpr std::size_t kBlockSize = 1 << 20;

struct FileDescriptor {
    int fd;
    ~FileDescriptor() { if (fd >= 0) ::close(fd); }
};

}  // namespace

int read_slice_lines(const std::string& path, std::int64_t log_start, std::int64_t log_size,
                     const std::function<bool(std::string_view)>& on_block) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return errno;
    const bool bounded = log_size > 0;
    const std::int64_t bound = core::saturating_add(log_start, log_size);  // absolute offset of the last byte's successor

    std::vector<char> buffer(kBlockSize);
    std::size_t fill = 0;
    std::int64_t buffer_pos = log_start;  // file offset of buffer[0]
    while (true) {
        // With a full buffer the read would ask for zero bytes, and its result of 0 would pass for
        // the end of the file.
        if (fill == buffer.size()) buffer.resize(buffer.size() * 2);  // one line longer than a block
        // Nothing lies past the largest offset; asking for a range that ends
        // beyond it is an error of the system rather than the end of the file.
        const std::int64_t at = buffer_pos + static_cast<std::int64_t>(fill);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
            buffer.size() - fill, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - at)));
        ssize_t got = want ? ::pread(file.fd, buffer.data() + fill, want, static_cast<off_t>(at)) : 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        fill += static_cast<std::size_t>(got);
        const char* data = buffer.data();

        std::size_t end = fill;
        bool last = got == 0;
        // With log_start 100 and log_size 10, bound is 110 and the search starts at buffer index
        // 10: a newline at index 9 does not end the slice, the next one does.
        if (bounded && bound - buffer_pos < static_cast<std::int64_t>(fill)) {
            std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(bound - buffer_pos, 0));
            if (const void* nl = std::memchr(data + from, '\n', fill - from)) {
                end = static_cast<const char*>(nl) - data + 1;
                last = true;
            }
        }
        if (last) {
            if (end > 0) on_block(std::string_view(data, end));
            return 0;
        }
        const void* nl = memrchr(data, '\n', fill);
        // No complete line yet: the bytes stay and the next read goes behind them.
        if (!nl) continue;
        std::size_t whole = static_cast<const char*>(nl) - data + 1;
        if (!on_block(std::string_view(data, whole))) return 0;
        std::memmove(buffer.data(), data + whole, fill - whole);
        fill -= whole;
        buffer_pos += static_cast<std::int64_t>(whole);
    }
}

}  // namespace vyrex::base_reader
