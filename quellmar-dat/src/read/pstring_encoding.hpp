// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/text_encoding.hpp"

#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::dat {

// A length-prefixed string as stored: its text bytes, after any byte-order mark, and the
// encoding that mark selected. The bytes are a view of the reader's buffer.
struct EncodedPString {
    platform::TextEncoding encoding = platform::TextEncoding::Windows1252;
    std::span<const std::uint8_t> text;
};

// The decoding that a stored string's first bytes select, in this order: EF BB BF selects
// UTF-8, FF FE UTF-16LE, FE FF UTF-16BE, anything else windows-1252 of all the bytes.
inline EncodedPString classify_pstring(std::span<const std::uint8_t> bytes) {
    using platform::TextEncoding;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return {TextEncoding::Utf8, bytes.subspan(3)};
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return {TextEncoding::Utf16Le, bytes.subspan(2)};
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return {TextEncoding::Utf16Be, bytes.subspan(2)};
    return {TextEncoding::Windows1252, bytes};
}

// Reads one length-prefixed string whose prefix is `width` bytes (1, 2 or 4) without decoding
// it (classify_pstring). Does not skip fill bytes. Defined here because a table decodes
// hundreds of thousands of strings through it.
[[nodiscard]] [[gnu::always_inline]] inline tl::expected<EncodedPString, platform::BinReadError>
read_pstring_encoded(platform::BinaryReader& reader, std::size_t width) {
    if (width != 1 && width != 2 && width != 4)
        return tl::unexpected(reader.assertion_failure("Unsupported PString length size"));
    auto length = reader.read_uint(width);
    if (!length)
        return tl::unexpected(std::move(length.error()));
    auto bytes = reader.read_bytes(*length);
    if (!bytes)
        return tl::unexpected(std::move(bytes.error()));
    return classify_pstring(*bytes);
}

} // namespace quellmar::dat
