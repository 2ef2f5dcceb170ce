// SPDX-License-Identifier: MIT
#pragma once

// The character sets of the content's texts: for a program that decodes or names the encoding of a
// table text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quellmar::platform {

// The character sets our decoders read, each decoded the way the WHATWG Encoding Standard
// defines it: every malformed sequence becomes U+FFFD, so decoding never fails.
enum class TextEncoding {
    Utf8,
    Utf16Le,
    Utf16Be,
    Windows1252,
};

// The most UTF-8 bytes that decoding `encoded_size` bytes can yield in any of these encodings:
// a windows-1252 byte or a lone malformed byte becomes at most three bytes.
constexpr std::size_t max_decoded_size(std::size_t encoded_size) {
    return 3 * encoded_size;
}

// Decodes `bytes` into the front of `out`, which must hold at least
// max_decoded_size(bytes.size()) bytes, and returns the number of bytes written. Allocates
// nothing unless UTF-8 input is malformed.
std::size_t decode_text_into(TextEncoding encoding, std::span<const std::uint8_t> bytes,
                             std::span<char> out);

// Appends the UTF-8 form of `bytes` to `out`.
void append_decoded_text(TextEncoding encoding, std::span<const std::uint8_t> bytes,
                         std::string& out);

std::string decode_text(TextEncoding encoding, std::span<const std::uint8_t> bytes);

// Whether decoding `bytes` yields the very same bytes, so that the stored text can be used as
// it is: ASCII in windows-1252, well-formed UTF-8 in UTF-8; never for UTF-16 text.
bool decodes_to_itself(TextEncoding encoding, std::span<const std::uint8_t> bytes);

// Appends the bytes that decode to `text` (UTF-8) in `encoding`, without a byte-order mark,
// the inverse of decode_text. False, with `out` as it was, when `text` is not valid UTF-8 or
// holds a character that windows-1252 cannot represent.
[[nodiscard]] bool append_encoded_text(TextEncoding encoding, std::string_view text,
                                       std::string& out);

} // namespace quellmar::platform
