/*
 * Reads length-prefixed strings and turns them into text, choosing the encoding by the byte-order
 * mark they start with. read_pstring_encoded takes prefix and bytes from the reader and hands back
 * an undecoded view with its encoding; read_pstring decodes that view into a string of its own.
 * Errors of the reader pass through both unchanged.
 */
#include "quellmar/dat/utils.hpp"

#include <algorithm>
#include <array>

namespace quellmar::dat {

namespace {

using platform::TextEncoding;

struct ByteOrderMark {
    std::span<const std::uint8_t> bytes;
    TextEncoding encoding;
};

constexpr std::array<std::uint8_t, 3> kUtf8Mark = {0xEF, 0xBB, 0xBF};
constexpr std::array<std::uint8_t, 2> kUtf16LeMark = {0xFF, 0xFE};
constexpr std::array<std::uint8_t, 2> kUtf16BeMark = {0xFE, 0xFF};

// In the order they are tried.
constexpr std::array<ByteOrderMark, 3> kByteOrderMarks = {{
    {kUtf8Mark, TextEncoding::Utf8},
    {kUtf16LeMark, TextEncoding::Utf16Le},
    {kUtf16BeMark, TextEncoding::Utf16Be},
}};

EncodedPString classify(std::span<const std::uint8_t> bytes) {
    for (const ByteOrderMark& mark : kByteOrderMarks) {
        // The size is compared first, so that a string shorter than the mark is not read past its
        // end: a lone FF falls through to windows-1252.
        if (bytes.size() >= mark.bytes.size() &&
            std::equal(mark.bytes.begin(), mark.bytes.end(), bytes.begin())) {
            return {mark.encoding, bytes.subspan(mark.bytes.size())};
        }
    }
    // An empty string ends here too, with empty text.
    return {TextEncoding::Windows1252, bytes};
}

} // namespace

tl::expected<EncodedPString, platform::BinReadError>
read_pstring_encoded(platform::BinaryReader& reader, std::size_t width) {
    if (width != 1 && width != 2 && width != 4) {
        return tl::unexpected(reader.assertion_failure("Unsupported PString length size"));
    }
    auto length = reader.read_uint(width);
    if (!length)
        return tl::unexpected(std::move(length.error()));
    auto bytes = reader.read_bytes(*length);
    if (!bytes)
        return tl::unexpected(std::move(bytes.error()));
    return classify(*bytes);
}

tl::expected<std::string, platform::BinReadError> read_pstring(platform::BinaryReader& reader,
                                                               std::size_t width) {
    return read_pstring_encoded(reader, width).map([](const EncodedPString& encoded) {
        return platform::decode_text(encoded.encoding, encoded.text);
    });
}

} // namespace quellmar::dat
