// SPDX-License-Identifier: MIT
#include "quellmar/test_support/zstd_release_frames.hpp"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <zstd.h>

namespace quellmar::test_support {
namespace {

// Where the frames live in the source package, and how many releases wrote them.
constexpr std::string_view kFramesFile = "tests/legacy.c";
// Both the number of frames and the number of text copies in EXPECTED are checked against this, so
// it must change together with the source file.
constexpr std::size_t kReleases = 5;

using Parsed = tl::expected<std::string, std::string>;

// An empty result means "not a hex digit", which keeps it distinct from the valid digit 0. For
// example, 'b' gives 1 + 10 = 11.
std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The escape sequence after a backslash at `source[at]`; advances `at` past it.
tl::expected<char, std::string> unescape(std::string_view source, std::size_t& at) {
    // The caller must ensure that `at` is inside `source`, as this read is unchecked.
    const char kind = source[at++];
    switch (kind) {
    case 'n':
        return '\n';
    case 't':
        return '\t';
    case '\\':
    case '"':
    case '\'':
        return kind;
    case 'x': {
        unsigned value = 0;
        std::size_t digits = 0;
        // Like C, this takes as many hex digits as follow, not just two. For \x28 the value goes
        // 2, then 2 * 16 + 8 = 40, and the loop stops at the next non-digit.
        for (; at < source.size() && hex_digit(source[at]); ++at, ++digits)
            value = value * 16 + *hex_digit(source[at]);
        if (digits == 0 || value > 0xFF)
            return tl::make_unexpected(std::string("a malformed \\x escape"));
        return static_cast<char>(value);
    }
    default:
        return tl::make_unexpected(fmt::format("an unexpected escape \\{}", kind));
    }
}

// The value of the adjacent string literals that follow `name =` in C source: C joins them
// into one string.
Parsed string_literal_after(std::string_view source, std::string_view name) {
    // Including " =" keeps a search for COMPRESSED from matching COMPRESSED_SIZE.
    const std::string definition = std::string(name) + " =";
    std::size_t at = source.find(definition);
    if (at == std::string_view::npos)
        return tl::make_unexpected(fmt::format("no definition of {}", name));
    at += definition.size();
    std::string value;
    while (true) {
        // Whitespace, line breaks included, may separate adjacent literals; anything else ends the
        // sequence and is judged after the loop.
        while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at])))
            ++at;
        if (at >= source.size() || source[at] != '"')
            break;
        // Starts past the opening quote and has no step of its own, since a plain character
        // advances by one and an escape by its own length. An escaped quote is consumed by
        // unescape, so it does not end the literal.
        for (++at; at < source.size() && source[at] != '"';) {
            if (source[at] != '\\') {
                value += source[at++];
                continue;
            }
            ++at;
            // A backslash at the very end leaves nothing to unescape; breaking here lets the check
            // below report an unterminated literal.
            if (at >= source.size())
                break;
            auto escaped = unescape(source, at);
            if (!escaped)
                return tl::make_unexpected(fmt::format("{} in {}", escaped.error(), name));
            value += *escaped;
        }
        if (at >= source.size())
            return tl::make_unexpected(fmt::format("an unterminated literal in {}", name));
        ++at;
    }
    // Requiring the semicolon rejects definitions that mix literals with other tokens, such as a
    // macro or a comment, rather than returning only part of the value.
    if (at >= source.size() || source[at] != ';' || value.empty())
        return tl::make_unexpected(fmt::format("{} is not a sequence of string literals", name));
    return value;
}

// Expects exactly one space after the equals sign, because from_chars does not skip whitespace.
// Parsing stops at the first non-digit, so "12;" gives 12; a missing name, no digits or a value
// too large for size_t gives an empty result.
std::optional<std::size_t> number_after(std::string_view source, std::string_view name) {
    const std::string definition = std::string(name) + " = ";
    const std::size_t at = source.find(definition);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t value = 0;
    const char* first = source.data() + at + definition.size();
    const auto [end, error] = std::from_chars(first, source.data() + source.size(), value);
    if (error != std::errc{} || end == first)
        return std::nullopt;
    return value;
}

// 0xFD2FB524 to 0xFD2FB527 begin the frames of 0.4 to 0.7; 0xFD2FB528 the current ones.
std::optional<unsigned> format_of(std::string_view frame) {
    // The magic number is stored little-endian, so its low byte comes first and the three bytes
    // shared by these formats follow.
    if (frame.size() < 4 || frame.substr(1, 3) != "\xB5\x2F\xFD")
        return std::nullopt;
    const auto low = static_cast<unsigned char>(frame[0]);
    if (low == 0x28)
        return kCurrentZstdFormat;
    // The low byte maps straight to the minor version: 0x24 - 0x20 = 4 and 0x27 - 0x20 = 7.
    if (low >= 0x24 && low <= 0x27)
        return low - 0x20;
    return std::nullopt;
}

// Cuts concatenated frames apart by asking zstd for the length of the first one, recording it and
// dropping it from the view until nothing is left. One bad frame fails the whole split, and error
// messages count frames from 1.
tl::expected<std::vector<ZstdReleaseFrame>, std::string> split_frames(std::string_view all) {
    std::vector<ZstdReleaseFrame> frames;
    while (!all.empty()) {
        const std::size_t size = ZSTD_findFrameCompressedSize(all.data(), all.size());
        if (ZSTD_isError(size))
            return tl::make_unexpected(fmt::format("frame {} has no size that zstd can tell: {}",
                                                   frames.size() + 1, ZSTD_getErrorName(size)));
        const std::string_view frame = all.substr(0, size);
        // A skippable frame also has a size zstd can tell, but its magic number is not accepted
        // here, so it ends in an error.
        const std::optional<unsigned> format = format_of(frame);
        if (!format)
            return tl::make_unexpected(
                fmt::format("frame {} has no zstd magic number", frames.size() + 1));
        frames.push_back({*format, bytes_of(frame)});
        all.remove_prefix(size);
    }
    return frames;
}

} // namespace

// Extracts both literals from the C source, then cross-checks them before returning: the byte
// count, the number of frames and the repetition of the text. Any mismatch becomes an error
// prefixed with the path.
tl::expected<ZstdReleaseFrames, std::string>
read_zstd_release_frames(const std::filesystem::path& zstd_source_dir) {
    const std::filesystem::path path = zstd_source_dir / kFramesFile;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    // A failed open is still visible here, after the copy, because the stream keeps its failed
    // state.
    if (!in)
        return tl::make_unexpected(fmt::format("cannot read {}", path.string()));
    const std::string source = contents.str();
    const auto fail = [&](std::string_view what) {
        return tl::make_unexpected(fmt::format("{}: {}", path.string(), what));
    };

    const Parsed compressed = string_literal_after(source, "COMPRESSED");
    if (!compressed)
        return fail(compressed.error());
    // An empty optional compares unequal to any size, so a missing or unreadable COMPRESSED_SIZE
    // fails here too. A mismatch would also reveal an escape decoded wrongly.
    if (number_after(source, "COMPRESSED_SIZE") != compressed->size())
        return fail("COMPRESSED is not COMPRESSED_SIZE bytes long");
    const Parsed expected = string_literal_after(source, "EXPECTED");
    if (!expected)
        return fail(expected.error());
    auto frames = split_frames(*compressed);
    if (!frames)
        return fail(frames.error());
    // The remainder check makes the division below exact. As EXPECTED is not empty, the text for
    // one frame cannot be empty either.
    if (frames->size() != kReleases || expected->size() % kReleases != 0)
        return fail(fmt::format("{} frames for {} releases", frames->size(), kReleases));

    // EXPECTED is what all frames decode to together: one text per frame.
    const std::string text = expected->substr(0, expected->size() / kReleases);
    // Starts at 1 because block 0 is where `text` was taken from. With 100 bytes in EXPECTED,
    // `text` is 20 bytes and the blocks at 20, 40, 60 and 80 are compared with it.
    for (std::size_t i = 1; i < kReleases; ++i) {
        if (expected->compare(i * text.size(), text.size(), text) != 0)
            return fail("EXPECTED is not one text repeated for each frame");
    }
    return ZstdReleaseFrames{.frames = std::move(*frames), .text = text};
}

} // namespace quellmar::test_support
