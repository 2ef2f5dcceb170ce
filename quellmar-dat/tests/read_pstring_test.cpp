// SPDX-License-Identifier: MIT
#include "quellmar/dat/utils.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "read/pstring_encoding.hpp"

#include <gtest/gtest.h>

namespace quellmar::dat {
namespace {

using std::string_literals::operator""s;

// Checks that read_pstring reads a little-endian length of the given width, takes that many bytes
// and gives them back as UTF-8. Each table row becomes a test: bytes_of makes the buffer, a
// BinaryReader walks it, and the text and final position, or the error, are compared with the row.
// The last test stops at read_pstring_encoded, before any decoding.
std::vector<std::uint8_t> bytes_of(const std::string& raw) {
    return {raw.begin(), raw.end()};
}

struct DecodeCase {
    const char* name;
    std::size_t width;
    std::string input; // the whole buffer, prefix first
    std::string expected;
    // Prefix width plus stated length, in bytes of input: windows_1252_letter ends at 2 + 1 = 3,
    // though its text takes two bytes in UTF-8.
    std::uint64_t end_position;
};

class ReadPString : public testing::TestWithParam<DecodeCase> {};

TEST_P(ReadPString, DecodesTheTextAndStopsAfterIt) {
    const auto data = bytes_of(GetParam().input);
    platform::BinaryReader reader(data);
    auto text = read_pstring(reader, GetParam().width);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, GetParam().expected);
    EXPECT_EQ(reader.position(), GetParam().end_position);
}

// Bytes past the stated length stay unread: width_4 stops at 4 + 2 = 6, before the '!'. Without
// the s suffix, a string would end at the first zero byte of its prefix.
INSTANTIATE_TEST_SUITE_P(Widths, ReadPString,
                         testing::Values(DecodeCase{"width_1", 1, "\x02hi!"s, "hi", 3},
                                         DecodeCase{"width_2", 2, "\x02\x00hi!"s, "hi", 4},
                                         DecodeCase{"width_4", 4, "\x02\x00\x00\x00hi!"s, "hi", 6},
                                         DecodeCase{"empty", 2, "\x00\x00rest"s, "", 2}),
                         test_support::CaseName());

// A whole mark at the start picks the encoding and counts towards the length, but not the text;
// otherwise the bytes are Windows-1252. Malformed input gives U+FFFD, not an error. Some literals
// are split before an 'a', which would otherwise be read as a digit of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ReadPString,
    testing::Values(
        DecodeCase{"windows_1252_quotes", 2, "\x04\x00\x93hi\x94"s, "\u201Chi\u201D", 6},
        DecodeCase{"windows_1252_letter", 2, "\x01\x00\xE9"s, "\u00E9", 3},
        DecodeCase{"windows_1252_c1_control", 2, "\x01\x00\x81"s, "\u0081", 3},
        DecodeCase{"utf8_mark", 2,
                   "\x04\x00\xEF\xBB\xBF"
                   "a"s,
                   "a", 6},
        DecodeCase{"utf8_mark_alone", 2, "\x03\x00\xEF\xBB\xBF"s, "", 5},
        DecodeCase{"utf8_mark_then_malformed", 2, "\x04\x00\xEF\xBB\xBF\xFF"s, "\uFFFD", 6},
        DecodeCase{"utf16le_mark", 2, "\x04\x00\xFF\xFEh\x00"s, "h", 6},
        DecodeCase{"utf16le_final_odd_byte", 2, "\x03\x00\xFF\xFEh"s, "\uFFFD", 5},
        DecodeCase{"utf16be_mark", 2, "\x04\x00\xFE\xFF\x00h"s, "h", 6},
        DecodeCase{"utf16le_mark_alone", 2, "\x02\x00\xFF\xFE"s, "", 4},
        DecodeCase{"partial_utf8_mark_is_windows_1252", 2, "\x02\x00\xEF\xBB"s, "\u00EF\u00BB", 4},
        DecodeCase{"lone_ff_is_windows_1252", 2, "\x01\x00\xFF"s, "\u00FF", 3},
        DecodeCase{"mark_after_the_start_is_text", 2,
                   "\x03\x00"
                   "a\xFF\xFE"s,
                   "a\u00FF\u00FE", 5}),
    test_support::CaseName());

struct FailureCase {
    const char* name;
    std::size_t width;
    std::string input;
    std::uint64_t start;
    std::string text;
};

class ReadPStringFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ReadPStringFailure, ReportsTheReaderError) {
    const auto data = bytes_of(GetParam().input);
    platform::BinaryReader reader(data);
    reader.set_position(GetParam().start);
    auto text = read_pstring(reader, GetParam().width);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), GetParam().text);
    EXPECT_TRUE(text.error().frames().empty());
}

// The width is checked before the length is read: width_8 has only four bytes to read, yet its
// error names the width, not the short buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPStringFailure,
    testing::Values(
        FailureCase{"width_3", 3, "\x01\x00\x00h"s, 0, "Unsupported PString length size at 0x0"},
        FailureCase{"width_8", 8, "\x01\x00\x00h"s, 0, "Unsupported PString length size at 0x0"},
        FailureCase{"width_0_reports_the_position", 0, "\x00\x00\x01\x00h"s, 2,
                    "Unsupported PString length size at 0x2"},
        FailureCase{"length_cut_short", 4, "\x01\x00\x00"s, 0, "failed to fill whole buffer"},
        FailureCase{"no_length_at_all", 2, "", 0, "failed to fill whole buffer"},
        FailureCase{"text_cut_short", 2,
                    "\x05\x00"
                    "abc"s,
                    0, "failed to fill whole buffer"}),
    test_support::CaseName());

// The text begins after the prefix and the mark, at 2 + 2 = 4, and points into data itself, so
// data must outlive the result.
TEST(ReadPStringEncoded, LeavesTheTextUndecodedAfterItsMark) {
    const auto data = bytes_of("\x04\x00\xFF\xFEh\x00"s);
    platform::BinaryReader reader(data);
    auto encoded = read_pstring_encoded(reader, 2);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->encoding, platform::TextEncoding::Utf16Le);
    EXPECT_EQ(encoded->text.data(), data.data() + 4);
    EXPECT_EQ(encoded->text.size(), 2u);
}

} // namespace
} // namespace quellmar::dat
