// SPDX-License-Identifier: MIT
#pragma once

// UTF-8 validation and display: for a program that shows labels and texts from the content safely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellmar::platform {

// Where the first malformed UTF-8 sequence starts, and how long its maximal invalid subpart
// is; `invalid_length` is empty when the input ends inside an otherwise valid sequence.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> invalid_length;

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string text() const;
};

[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::optional<Utf8Error> find_utf8_error(std::string_view text) {
    return find_utf8_error(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Decodes UTF-8 the way the WHATWG decoder does: each maximal invalid subpart becomes one
// U+FFFD. Never fails.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string decode_utf8_lossy(std::string_view text) {
    return decode_utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The C1 control character (U+0080..U+009F) whose UTF-8 form, two bytes, begins at text[at], if
// one does. A terminal acts on these as it does on the ASCII controls, so text shown to people
// writes them escaped.
[[nodiscard]] inline std::optional<char32_t> c1_control_at(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || static_cast<unsigned char>(text[at]) != 0xC2)
        return std::nullopt;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < 0x80 || second > 0x9F)
        return std::nullopt;
    return char32_t{second};
}

// Appends the escape "\u{HHHH}" of a code point, as qra writes the C1 controls.
void append_code_point_escape(std::string& out, char32_t code_point);

// Appends `text` as text shown to people is written: each ASCII control character as \xNN and
// each C1 control as \u{NNNN}, so that a name cannot start a line of its own, move the cursor
// over what came before or change how the terminal shows what follows.
void append_escaped_controls(std::string& out, std::string_view text);

// Appends `text` as a JSON string, quotes included: the one JSON string rule of every JSON
// text that the project writes (qra's --json lines, the manifest of an extracted tree). The
// quote, the backslash, \n, \t and \r get their short escapes, every other control below
// U+0020 is written \u00hh (lower-case hex), everything else as it is, except that each
// maximal invalid UTF-8 subpart becomes one U+FFFD, as decode_utf8_lossy does, so that the
// JSON text is always UTF-8.
void append_json_string(std::string& out, std::string_view text);
[[nodiscard]] std::string json_string(std::string_view text);

} // namespace quellmar::platform
