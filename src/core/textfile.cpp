#include "core/textfile.hpp"

#include "core/saturate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace core::textfile {
namespace {

constexpr size_t kBlock = 1 << 20;

[[noreturn]] void throw_os_error(int err, const std::string& path) {
    py::py_exception e(PyExc_OSError, std::strerror(err));
    e.errnum = err;
    e.filename = path;
    throw e;
}

class File {
public:
    // `sequential`: the file is read on from where reading starts, so the
    // system may read ahead; a single page does without the advice.
    explicit File(const std::string& path, bool sequential = true) : path_(path) {
        do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw_os_error(errno, path);
        struct stat st;
        if (::fstat(fd_, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                ::close(fd_);
                throw_os_error(EISDIR, path);
            }
            opened_size_ = int64_t(st.st_size);
        }
        if (sequential) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { ::close(fd_); }

    int64_t size() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw_os_error(errno, path_);
        return int64_t(st.st_size);
    }

    // The size when the file was opened, or -1 when it could not be told.
    int64_t opened_size() const { return opened_size_; }

    // Up to `size` bytes at `pos`; fewer only at the end of the file. A
    // position near the largest offset reads nothing rather than asking the
    // system for a range that ends past it.
    size_t read_at(char* buffer, size_t size, int64_t pos) const {
        size = size_t(std::min<uint64_t>(size, uint64_t(std::numeric_limits<int64_t>::max() - pos)));
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd_, buffer + done, size - done, pos + int64_t(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno, path_);
            }
            if (n == 0) break;
            done += size_t(n);
        }
        return done;
    }

private:
    std::string path_;
    int fd_ = -1;
    int64_t opened_size_ = -1;
};

// --- counting and ASCII tests, sixteen bytes at a time --------------------

#if defined(__SSE2__)
// Byte-wise match counters summed every 255 blocks, so no popcount is needed.
size_t count_newlines_sse2(const char* p, size_t n, size_t& i) {
    size_t count = 0;
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i acc = zero;
        size_t blocks = std::min<size_t>((n - i) / 16, 255);
        for (size_t b = 0; b < blocks; ++b, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
        }
        __m128i sums = _mm_sad_epu8(acc, zero);
        count += size_t(_mm_cvtsi128_si64(sums)) + size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    return count;
}

__attribute__((target("avx2"))) size_t count_newlines_avx2(const char* p, size_t n, size_t& i) {
    size_t count = 0;
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    while (i + 32 <= n) {
        __m256i acc = zero;
        size_t blocks = std::min<size_t>((n - i) / 32, 255);
        for (size_t b = 0; b < blocks; ++b, i += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(v, nl));
        }
        __m256i sums = _mm256_sad_epu8(acc, zero);
        count += size_t(_mm256_extract_epi64(sums, 0)) + size_t(_mm256_extract_epi64(sums, 1)) +
                 size_t(_mm256_extract_epi64(sums, 2)) + size_t(_mm256_extract_epi64(sums, 3));
    }
    return count;
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

size_t count_newlines(const char* p, size_t n) {
    size_t count = 0, i = 0;
#if defined(__SSE2__)
    count = has_avx2 ? count_newlines_avx2(p, n, i) : count_newlines_sse2(p, n, i);
#endif
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// Offset of the first byte above 0x7f, or n.
size_t skip_ascii(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(v)) break;
    }
#endif
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// --- UTF-8 ------------------------------------------------------------------

bool is_continuation(unsigned char b) {
    return (b & 0xc0) == 0x80;
}

// Length of the sequence a lead byte announces, 0 for a byte that leads none.
int sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return 2;
    if (b >= 0xe0 && b <= 0xef) return 3;
    if (b >= 0xf0 && b <= 0xf4) return 4;
    return 0;
}

// Strict validation as the interpreter's "utf-8" codec decodes (no overlong
// forms, no surrogates, nothing above U+10FFFF), fed block by block so that a
// sequence may straddle two blocks.
class Utf8Validator {
public:
    // Feeds [p, p + n), which lies at file offset `base`. Returns false at the
    // first invalid sequence, whose offset is then `error_position()`.
    bool feed(const char* data, size_t n, int64_t base) {
        auto p = reinterpret_cast<const unsigned char*>(data);
        size_t i = 0;
        while (i < n) {
            if (need_ == 0) {
                i = skip_ascii(p, i, n);
                if (i >= n) break;
                unsigned char b = p[i];
                int length = sequence_length(b);
                if (length == 0) return fail(base + int64_t(i));
                start_ = base + int64_t(i);
                need_ = length - 1;
                lo_ = 0x80;
                hi_ = 0xbf;
                if (b == 0xe0)
                    lo_ = 0xa0;  // overlong
                else if (b == 0xed)
                    hi_ = 0x9f;  // surrogates
                else if (b == 0xf0)
                    lo_ = 0x90;  // overlong
                else if (b == 0xf4)
                    hi_ = 0x8f;  // above U+10FFFF
                ++i;
                continue;
            }
            unsigned char b = p[i];
            if (b < lo_ || b > hi_) return fail(start_);
            lo_ = 0x80;
            hi_ = 0xbf;
            --need_;
            ++i;
        }
        return true;
    }
    // At the end of the text: a sequence still open is cut.
    bool finish() { return need_ == 0 || fail(start_); }
    int64_t error_position() const { return error_; }

private:
    bool fail(int64_t position) {
        error_ = position;
        return false;
    }
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xbf;
    int64_t start_ = 0;
    int64_t error_ = -1;
};

BadText bad_text(const File& file, int64_t position) {
    BadText bad;
    bad.position = position;
    bad.bytes.resize(4);
    bad.bytes.resize(file.read_at(bad.bytes.data(), 4, position));
    return bad;
}

void check_position(int64_t position) {
    if (position < 0) throw py::py_exception(PyExc_ValueError, "negative seek position " + std::to_string(position));
}

// First character start at or after `pos` in a UTF-8 file: skips the
// continuation bytes of a character that began before `pos`, and only those.
// character_start over `n` bytes of the file read at `from` (at most the
// three bytes before `pos` and the four from it).
int64_t character_start_in(const unsigned char* window, size_t n, int64_t from, int64_t pos) {
    size_t at = size_t(pos - from);
    if (at >= n || !is_continuation(window[at])) return pos;
    // Find the lead byte before `pos` and check that its sequence covers `pos`.
    for (size_t lead = at; lead-- > 0;) {
        if (is_continuation(window[lead])) continue;
        int length = sequence_length(window[lead]);
        if (length > 1 && lead + size_t(length) > at) return from + int64_t(lead) + length;
        return pos;
    }
    return pos;
}

int64_t character_start(const File& file, int64_t pos) {
    if (pos == 0) return 0;
    unsigned char window[7];
    int64_t from = std::max<int64_t>(0, pos - 3);
    size_t n = file.read_at(reinterpret_cast<char*>(window), size_t(pos - from) + 4, from);
    return character_start_in(window, n, from, pos);
}

// character_start of `pos` looked up in bytes already read: `data` holds the
// `n` bytes of the file from `from`, which cover pos - 3 (or the file's
// start) up to pos + 4 or the end of the file.
int64_t character_start_read(const char* data, size_t n, int64_t from, int64_t pos) {
    if (pos == 0) return 0;
    int64_t window_from = std::max<int64_t>(0, pos - 3);
    size_t offset = size_t(window_from - from);
    size_t available = n > offset ? std::min(n - offset, size_t(pos - window_from) + 4) : 0;
    return character_start_in(reinterpret_cast<const unsigned char*>(data) + offset, available, window_from, pos);
}

}  // namespace

int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    return int64_t(st.st_size);
}

namespace {

// A bounded page in one read: the page itself and, for UTF-8, the bytes that
// tell where the characters at its two ends begin (three before it, four
// after it), all from one buffer that is never filled beforehand.
PageBytes read_bounded(const File& file, int64_t begin, int64_t end, Charset charset) {
    PageBytes page;
    int64_t size = file.opened_size();
    int64_t last = std::min(end, size);  // no byte past the end can be read
    if (last <= begin) return page;
    bool utf8 = charset == Charset::utf8;
    int64_t from = utf8 ? std::max<int64_t>(0, begin - 3) : begin;
    int64_t to = utf8 ? saturating_add(last, 4) : last;
    page.buffer.reset(new char[size_t(to - from)]);
    size_t n = file.read_at(page.buffer.get(), size_t(to - from), from);
    if (utf8) {
        begin = character_start_read(page.buffer.get(), n, from, begin);
        end = character_start_read(page.buffer.get(), n, from, end);
    }
    end = std::min({end, size, from + int64_t(n)});
    if (end > begin) {
        page.offset = size_t(begin - from);
        page.size = size_t(end - begin);
    }
    return page;
}

}  // namespace

PageBytes read_page(const std::string& path, int64_t begin, int64_t end, Charset charset) {
    check_position(begin);
    // A page with both ends known, read at once (the usual case); a start
    // after the end keeps the step-by-step order below.
    if (end >= begin) {
        File file(path, false);
        if (file.opened_size() >= 0) return read_bounded(file, begin, end, charset);
    }
    File file(path);
    if (charset == Charset::utf8) {
        begin = character_start(file, begin);
        if (end >= 0) end = character_start(file, end);
    }
    PageBytes page;
    std::string& gathered = page.gathered;
    if (end >= 0) {
        end = std::min(end, file.size());
        if (end <= begin) return page;
        gathered.resize(size_t(end - begin));
        gathered.resize(file.read_at(gathered.data(), gathered.size(), begin));
        return page;
    }
    std::vector<char> block(kBlock);
    for (int64_t pos = begin;;) {
        size_t n = file.read_at(block.data(), block.size(), pos);
        gathered.append(block.data(), n);
        if (n < block.size()) return page;
        pos += int64_t(n);
    }
}

LineScan scan_lines(const std::string& path, int64_t start, int64_t bound, int64_t page_begin, int64_t page_end,
                    Charset charset) {
    check_position(start);
    File file(path);
    LineScan scan;
    Utf8Validator validator;
    const bool validate = charset == Charset::utf8;
    // The scan ends with the line holding the byte at `stop_at`: with it the
    // bytes read exceed `bound`.
    const int64_t stop_at = bound > 0 ? saturating_add(start, bound) : std::numeric_limits<int64_t>::max();
    bool line_open = false;  // bytes read since the last "\n"
    std::vector<char> block(kBlock);
    int64_t pos = start;
    for (;;) {
        size_t n = file.read_at(block.data(), block.size(), pos);
        if (n == 0) break;
        const char* data = block.data();
        size_t used = n;
        bool stop = false;
        if (stop_at < pos + int64_t(n)) {
            size_t from = size_t(std::max<int64_t>(stop_at - pos, 0));
            const void* nl = std::memchr(data + from, '\n', n - from);
            if (nl) {
                used = size_t(static_cast<const char*>(nl) - data) + 1;
                stop = true;
            }
        }
        if (validate && !validator.feed(data, used, pos)) {
            scan.bad = bad_text(file, validator.error_position());
            return scan;  // the caller raises the decoding error
        }
        size_t lines = count_newlines(data, used);
        // Lines touched by this block: scan.count .. scan.count + lines.
        if (page_end > page_begin && scan.count < page_end && scan.count + int64_t(lines) >= page_begin) {
            if (scan.count >= page_begin && scan.count + int64_t(lines) < page_end) {
                scan.page.append(data, used);
            } else {
                int64_t index = scan.count;
                size_t line_start = 0;
                while (line_start < used) {
                    const void* nl = std::memchr(data + line_start, '\n', used - line_start);
                    size_t line_end = nl ? size_t(static_cast<const char*>(nl) - data) + 1 : used;
                    if (index >= page_begin && index < page_end)
                        scan.page.append(data + line_start, line_end - line_start);
                    line_start = line_end;
                    ++index;
                }
            }
        }
        scan.count += int64_t(lines);
        line_open = data[used - 1] != '\n';
        pos += int64_t(used);
        if (stop || n < block.size()) break;
    }
    if (line_open) ++scan.count;
    if (validate && !validator.finish()) scan.bad = bad_text(file, validator.error_position());
    scan.end = pos;
    return scan;
}

namespace {

// Offset just after the `k`-th "\n" (counted from 1) of [start, end), which
// holds `total` of them: searched backwards, since callers want lines near
// the end.
int64_t after_newline(const File& file, int64_t start, int64_t end, int64_t total, int64_t k) {
    std::vector<char> block(64 * 1024);
    int64_t seen = total;  // newlines at or after `end` not yet passed: total - seen
    int64_t pos = end;
    while (pos > start) {
        int64_t from = std::max(start, pos - int64_t(block.size()));
        size_t n = file.read_at(block.data(), size_t(pos - from), from);
        for (size_t i = n; i-- > 0;) {
            if (block[i] != '\n') continue;
            if (seen == k) return from + int64_t(i) + 1;
            --seen;
        }
        pos = from;
    }
    return start;
}

}  // namespace

TailStart tail_start(const std::string& path, int64_t start, int64_t line_offset, Charset charset) {
    LineScan scan = scan_lines(path, start, 0, 0, 0, charset);
    TailStart tail;
    tail.lines = scan.count;
    tail.bad = std::move(scan.bad);
    tail.start_line = std::max<int64_t>(saturating_sub(scan.count - 1, line_offset), 0);
    if (scan.count == 0) {
        tail.start_bytes = start;
        return tail;
    }
    if (tail.start_line >= scan.count) {
        tail.past_end = true;
        return tail;
    }
    if (tail.start_line == 0) {
        tail.start_bytes = start;
        return tail;
    }
    // Line k begins right after the k-th "\n" of the scanned text.
    File file(path);
    int64_t newlines = scan.count;
    {
        // The last line read may lack its "\n".
        char last = 0;
        file.read_at(&last, 1, scan.end - 1);
        if (last != '\n') --newlines;
    }
    tail.start_bytes = after_newline(file, start, scan.end, newlines, tail.start_line);
    return tail;
}

void scan_slice_blocks(const std::string& path, int64_t start, int64_t bound,
                       const std::function<bool(std::string_view)>& on_block) {
    check_position(start);
    File file(path);
    // The slice ends with the line holding the byte at `stop_at`, as in scan_lines.
    const int64_t stop_at = bound > 0 ? saturating_add(start, bound) : std::numeric_limits<int64_t>::max();
    std::vector<char> buffer(kBlock);
    size_t fill = 0;      // bytes in the buffer: a line carried over, then what was read
    int64_t pos = start;  // file offset of buffer[0]
    for (;;) {
        if (fill == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
        size_t want = buffer.size() - fill;
        size_t n = file.read_at(buffer.data() + fill, want, pos + int64_t(fill));
        fill += n;
        const char* data = buffer.data();
        size_t end = fill;
        bool last = n < want;  // fewer bytes only at the end of the file
        if (stop_at - pos < int64_t(fill)) {
            size_t from = size_t(std::max<int64_t>(stop_at - pos, 0));
            if (const void* nl = std::memchr(data + from, '\n', fill - from)) {
                end = size_t(static_cast<const char*>(nl) - data) + 1;
                last = true;
            }
        }
        if (last) {
            if (end > 0) on_block(std::string_view(data, end));
            return;
        }
        const void* nl = memrchr(data, '\n', fill);
        if (!nl) continue;
        size_t whole = size_t(static_cast<const char*>(nl) - data) + 1;
        if (!on_block(std::string_view(data, whole))) return;
        std::memmove(buffer.data(), data + whole, fill - whole);
        fill -= whole;
        pos += int64_t(whole);
    }
}

}  // namespace core::textfile
