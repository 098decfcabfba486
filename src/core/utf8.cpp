/*
 * Validation alternates two steps over one running offset: a run of ASCII is skipped, then one
 * multi-byte sequence is checked, until the data ends or a sequence fails.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace core::utf8 {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::size_t skip_ascii(const unsigned char* p, std::size_t pos, std::size_t size) {
    while (pos + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, p + pos, 8);
        // A set top bit may sit in any of the eight bytes; the byte loop below finds which one,
        // and also covers a tail shorter than eight.
        if (word & kHighBits) break;
        pos += 8;
    }
    while (pos < size && p[pos] < 0x80) ++pos;
    return pos;
}

// Length of the valid sequence at pos, or 0.
std::size_t sequence_length(const unsigned char* p, std::size_t pos, std::size_t size) {
    unsigned char b = p[pos];
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0x80 to 0xbf can only continue a sequence, and 0xc0 or 0xc1 would be an overlong form of
    // ASCII, so neither may lead.
    if (b >= 0xc2 && b <= 0xdf)
        length = 2;
    else if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        if (b == 0xe0)
            lo = 0xa0;  // overlong
        else if (b == 0xed)
            hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        if (b == 0xf0)
            lo = 0x90;  // overlong
        else if (b == 0xf4)
            hi = 0x8f;  // above U+10FFFF
    } else
        return 0;
    // Must come before the reads below, which would otherwise pass the end of the buffer. With E2
    // 82 as the last two bytes, length is 3 and the result is 0.
    if (pos + length > size) return 0;
    if (p[pos + 1] < lo || p[pos + 1] > hi) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((p[pos + i] & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

std::size_t first_invalid(const char* data, std::size_t size) {
    auto p = reinterpret_cast<const unsigned char*>(data);
    std::size_t pos = 0;
    while (true) {
        pos = skip_ascii(p, pos, size);
        if (pos >= size) return size;
        std::size_t length = sequence_length(p, pos, size);
        if (length == 0) return pos;
        pos += length;
    }
}

std::size_t first_non_ascii(const char* data, std::size_t size) {
    return skip_ascii(reinterpret_cast<const unsigned char*>(data), 0, size);
}

}  // namespace core::utf8
