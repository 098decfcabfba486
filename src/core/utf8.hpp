// Strict UTF-8 validation, as the interpreter's "utf-8" codec decodes:
// no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
// Plain ASCII runs are checked eight bytes at a time.
#pragma once

#include <cstddef>

namespace core::utf8 {

// Offset of the first byte that does not start a valid sequence, or `size`
// when the whole text is valid.
std::size_t first_invalid(const char* data, std::size_t size);

// Offset of the first byte above 0x7f, or `size`.
std::size_t first_non_ascii(const char* data, std::size_t size);

}  // namespace core::utf8
