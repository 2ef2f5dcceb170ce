// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace quellmar::platform {

// The most bytes that one Unicode scalar value takes in UTF-8.
inline constexpr std::size_t kMaxUtf8Length = 4;

// Writes the UTF-8 form of a Unicode scalar value to `out`, which has room for
// kMaxUtf8Length bytes, and returns the number of bytes written. Defined here because the
// decoders call it once per character.
inline std::size_t encode_utf8(char32_t code_point, char* out) {
    const auto byte = [](char32_t value) { return static_cast<char>(value); };
    if (code_point < 0x80) {
        out[0] = byte(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = byte(0xC0 | (code_point >> 6));
        out[1] = byte(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = byte(0xE0 | (code_point >> 12));
        out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = byte(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = byte(0xF0 | (code_point >> 18));
    out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = byte(0x80 | (code_point & 0x3F));
    return 4;
}

} // namespace quellmar::platform
