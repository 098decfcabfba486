// Strict UTF-8 validation, as the interpreter's "utf-8" codec decodes:
// no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
// Plain ASCII runs are checked eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::utf8 {

// Offset of the first byte that does not start a valid sequence, or `size`
// when the whole text is valid.
std::size_t first_invalid(const char* data, std::size_t size);

// Offset of the first byte above 0x7f, or `size`.
std::size_t first_non_ascii(const char* data, std::size_t size);

// The code point that starts at `pos` of valid UTF-8 text, and its length in
// bytes. A sequence cut by the end of `text` gives U+FFFD and the rest.
inline std::uint32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    std::uint32_t c;
    if (b >= 0xf0) {
        length = 4;
        c = b & 0x07;
    } else if (b >= 0xe0) {
        length = 3;
        c = b & 0x0f;
    } else {
        length = 2;
        c = b & 0x1f;
    }
    if (length > text.size() - pos) {
        length = text.size() - pos;
        return 0xfffd;
    }
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
    return c;
}

}  // namespace core::utf8
