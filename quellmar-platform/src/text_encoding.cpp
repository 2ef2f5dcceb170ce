// SPDX-License-Identifier: MIT
#include "quellmar/platform/text_encoding.hpp"

#include "quellmar/platform/utf8.hpp"
#include "utf8_encoder.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <optional>
#include <utility>

namespace quellmar::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The windows-1252 index for the bytes 0x80 to 0x9F; every other byte is its own code point.
// The five bytes the code page leaves unassigned map to the C1 controls of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, //
};

// Writes UTF-8 into storage that the caller has sized for the worst case.
class Utf8Writer {
public:
    // Only the start of the span is kept, so put() and copy() check no bounds and rely on the size
    // that decode_text_into() demands.
    explicit Utf8Writer(std::span<char> out) : out_(out.data()) {}

    void put(char32_t code_point) { written_ += encode_utf8(code_point, out_ + written_); }

    void copy(std::span<const std::uint8_t> bytes) {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (bytes.empty())
            return;
        std::memcpy(out_ + written_, bytes.data(), bytes.size());
        written_ += bytes.size();
    }

    std::size_t written() const { return written_; }

private:
    char* out_;
    std::size_t written_ = 0;
};

// Length of the leading run of bytes below 0x80, eight bytes at a time.
std::size_t ascii_prefix_length(std::span<const std::uint8_t> bytes) {
    // The top bit of each of the eight bytes: a non-zero AND means that at least one is 0x80 or
    // more, whatever the machine's byte order.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        // Copying into a word avoids a misaligned read, since the input may start at any address.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & kHighBits) != 0)
            break;
    }
    // Finishes the last few bytes, or finds the exact place within the word that stopped the loop
    // above.
    while (i < bytes.size() && bytes[i] < 0x80)
        ++i;
    return i;
}

void decode_windows_1252(std::span<const std::uint8_t> bytes, Utf8Writer& out) {
    // ASCII is the same in windows-1252 and UTF-8, so the common case is a plain copy.
    const std::size_t ascii = ascii_prefix_length(bytes);
    out.copy(bytes.first(ascii));
    for (const std::uint8_t byte : bytes.subspan(ascii)) {
        if (byte >= 0x80 && byte <= 0x9F) {
            // One byte can grow to three here: 0x80 maps to U+20AC, which is E2 82 AC in UTF-8.
            out.put(kWindows1252High[byte - 0x80u]);
        } else {
            out.put(byte);
        }
    }
}

// Valid input is copied without a detour. Otherwise a repaired string is built first, in which
// each error has become U+FFFD, so it can be longer than the input: a lone 0xFF turns into three
// bytes.
void decode_utf8(std::span<const std::uint8_t> bytes, Utf8Writer& out) {
    if (!find_utf8_error(bytes)) {
        out.copy(bytes);
        return;
    }
    const std::string repaired = decode_utf8_lossy(bytes);
    out.copy(std::span(reinterpret_cast<const std::uint8_t*>(repaired.data()), repaired.size()));
}

bool is_lead_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_trail_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Joins bytes into 16-bit units and holds a lead surrogate back until the next unit shows whether
// it completes a pair. A surrogate without its partner becomes U+FFFD. Halving the size drops a
// final odd byte from the loop; it is dealt with after it.
void decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian, Utf8Writer& out) {
    const std::size_t pairs = bytes.size() / 2;
    bool have_lead = false;
    char32_t lead = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        const char32_t first = bytes[2 * i];
        const char32_t second = bytes[2 * i + 1];
        const char32_t unit = big_endian ? (first << 8) | second : (second << 8) | first;
        if (have_lead) {
            have_lead = false;
            if (is_trail_surrogate(unit)) {
                // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = U+1F600.
                out.put(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unit that broke the pair is decoded afresh below.
            out.put(kReplacement);
        }
        // After a lead that was followed by another lead, the first has already been replaced and
        // the second now waits for its own partner.
        if (is_lead_surrogate(unit)) {
            have_lead = true;
            lead = unit;
        } else if (is_trail_surrogate(unit)) {
            out.put(kReplacement);
        } else {
            out.put(unit);
        }
    }
    // A pending lead surrogate and a final odd byte together are one error.
    if (have_lead || bytes.size() % 2 != 0)
        out.put(kReplacement);
}

// The windows-1252 byte of a code point, or nothing when the code page lacks it.
std::optional<std::uint8_t> windows_1252_byte(char32_t code_point) {
    // 0x80 to 0x9F are left to the table, because the code page gives most of those bytes other
    // characters. U+0081 is still found there, as byte 0x81, but U+0080 is not and yields nothing.
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF))
        return static_cast<std::uint8_t>(code_point);
    for (std::size_t i = 0; i < kWindows1252High.size(); ++i) {
        if (kWindows1252High[i] == code_point)
            return static_cast<std::uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

// The code point that starts at `text[at]` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    // The ranges tell lengths apart only for a real lead byte, and the loop below reads the
    // following bytes unchecked, so the text must have passed find_utf8_error() first.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k)
        code_point = (code_point << 6) | (static_cast<std::uint8_t>(text[at + k]) & 0x3Fu);
    return {code_point, length};
}

void put_utf16_unit(char32_t unit, bool big_endian, std::string& out) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
}

// Stops at the first code point that windows-1252 lacks and returns false with the earlier ones
// already appended; append_encoded_text() cuts them off again. The UTF-16 encodings can hold every
// code point, so they do not fail here.
bool append_encoded_code_points(TextEncoding encoding, std::string_view text, std::string& out) {
    for (std::size_t at = 0; at < text.size();) {
        const auto [code_point, length] = code_point_at(text, at);
        at += length;
        if (encoding == TextEncoding::Windows1252) {
            const auto byte = windows_1252_byte(code_point);
            if (!byte)
                return false;
            out += static_cast<char>(*byte);
        } else if (code_point < 0x10000) {
            put_utf16_unit(code_point, encoding == TextEncoding::Utf16Be, out);
        } else {
            // The reverse of the pairing in decode_utf16(): U+1F600 leaves 0xF600, whose upper ten
            // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
            const char32_t above = code_point - 0x10000;
            put_utf16_unit(0xD800 + (above >> 10), encoding == TextEncoding::Utf16Be, out);
            put_utf16_unit(0xDC00 + (above & 0x3FF), encoding == TextEncoding::Utf16Be, out);
        }
    }
    return true;
}

} // namespace

// The caller must provide max_decoded_size() bytes, as the writer does not check. Returns how many
// were filled; the rest of `out` is left alone.
std::size_t decode_text_into(TextEncoding encoding, std::span<const std::uint8_t> bytes,
                             std::span<char> out) {
    assert(out.size() >= max_decoded_size(bytes.size()));
    Utf8Writer writer(out);
    switch (encoding) {
    case TextEncoding::Utf8:
        decode_utf8(bytes, writer);
        break;
    case TextEncoding::Utf16Le:
        decode_utf16(bytes, false, writer);
        break;
    case TextEncoding::Utf16Be:
        decode_utf16(bytes, true, writer);
        break;
    case TextEncoding::Windows1252:
        decode_windows_1252(bytes, writer);
        break;
    }
    return writer.written();
}

void append_decoded_text(TextEncoding encoding, std::span<const std::uint8_t> bytes,
                         std::string& out) {
    const std::size_t start = out.size();
    // Grows to the worst case so that decoding can write straight into the string, then trims to
    // what was written. The text before `start` stays.
    out.resize(start + max_decoded_size(bytes.size()));
    const std::size_t written = decode_text_into(encoding, bytes, std::span(out).subspan(start));
    out.resize(start + written);
}

std::string decode_text(TextEncoding encoding, std::span<const std::uint8_t> bytes) {
    std::string out;
    append_decoded_text(encoding, bytes, out);
    return out;
}

// For windows-1252 only pure ASCII counts, since each higher byte becomes at least two in UTF-8.
// For UTF-16 only empty input is reported as unchanged.
bool decodes_to_itself(TextEncoding encoding, std::span<const std::uint8_t> bytes) {
    switch (encoding) {
    case TextEncoding::Utf8:
        return !find_utf8_error(bytes);
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be:
        return bytes.empty();
    case TextEncoding::Windows1252:
        return ascii_prefix_length(bytes) == bytes.size();
    }
    return false;
}

} // namespace quellmar::platform

namespace quellmar::platform {

// Returns false for text that is not valid UTF-8 or that the encoding cannot hold, and then leaves
// `out` with the content it had before the call.
bool append_encoded_text(TextEncoding encoding, std::string_view text, std::string& out) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // ASCII, by far the most common text, is itself in UTF-8 and windows-1252.
    if (encoding != TextEncoding::Utf16Le && encoding != TextEncoding::Utf16Be &&
        ascii_prefix_length(bytes) == bytes.size()) {
        out += text;
        return true;
    }
    if (find_utf8_error(text))
        return false;
    if (encoding == TextEncoding::Utf8) {
        out += text;
        return true;
    }
    const std::size_t start = out.size();
    if (!append_encoded_code_points(encoding, text, out)) {
        // Drops the code points appended before the one that could not be encoded.
        out.resize(start);
        return false;
    }
    return true;
}

} // namespace quellmar::platform
