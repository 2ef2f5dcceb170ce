// SPDX-License-Identifier: MIT
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::platform {
namespace {

// Tests the helpers that meet bytes which may not be valid UTF-8, along with the wording of I/O
// errors. Lossy decoding, JSON quoting and path display put U+FFFD in place of bad bytes, while
// find_utf8_error leaves the text alone and describes the first bad sequence. Three tables of raw
// input and expected output drive the parameterized tests, and a few single tests cover the rest.
struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

class DecodeUtf8Lossy : public testing::TestWithParam<LossyCase> {};

TEST_P(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(decode_utf8_lossy(GetParam().input), GetParam().expected);
}

// A prefix that could still have become a character is replaced as one, so E2 82 gives a single
// U+FFFD. After ED a valid second byte is at most 9F, so in ED A0 80 no byte continues another and
// each is replaced alone. F4 90 80 80 gives four for the same reason, as F4 allows at most 8F
// next.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Lossy,
    testing::Values(LossyCase{"ascii", "content/a.qra", "content/a.qra"},
                    LossyCase{"valid_multibyte", "\xC3\xA9\xF0\x9F\x98\x80",
                              "\xC3\xA9\xF0\x9F\x98\x80"},
                    LossyCase{"lone_ff",
                              "a\xFF"
                              "b",
                              "a\uFFFD"
                              "b"},
                    LossyCase{"truncated_three_byte_is_one",
                              "\xE2\x82"
                              "b",
                              "\uFFFD"
                              "b"},
                    LossyCase{"surrogate_lead_is_three", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
                    LossyCase{"overlong_is_two", "\xC0\xAF", "\uFFFD\uFFFD"},
                    LossyCase{"above_max_is_four", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                    LossyCase{"incomplete_at_end", "ab\xF0\x9F\x98", "ab\uFFFD"}),
    test_support::CaseName());

struct JsonCase {
    const char* name;
    std::string input;
    std::string expected;
};

class JsonString : public testing::TestWithParam<JsonCase> {};

// Checks both forms on each row: append_json_string must keep the "x" already there, and
// json_string must give the same quoted text by itself.
TEST_P(JsonString, EscapesAsEveryJsonTextOfTheProject) {
    std::string out = "x";
    append_json_string(out, GetParam().input);
    EXPECT_EQ(out, "x" + GetParam().expected);
    EXPECT_EQ(json_string(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(JsonCase{"empty", "", R"("")"},
                    JsonCase{"plain", "eor/portal", R"("eor/portal")"},
                    JsonCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
                    JsonCase{"short_escapes", "\n\t\r", R"("\n\t\r")"},
                    JsonCase{"other_controls_in_lower_case_hex", std::string("\0\b\f\x1b\x1f", 5),
                             R"("\u0000\u0008\u000c\u001b\u001f")"},
                    JsonCase{"delete_and_c1_as_they_are", "\x7f\xC2\x85", "\"\x7f\xC2\x85\""},
                    JsonCase{"valid_multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                             "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
                    JsonCase{"lone_ff",
                             "a\xFF"
                             "b",
                             "\"a\uFFFD"
                             "b\""},
                    JsonCase{"surrogate_lead_is_three", "\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
                    JsonCase{"truncated_then_quote", "\xE2\x82\"", "\"\uFFFD\\\"\""},
                    JsonCase{"incomplete_at_end", "ab\xF0\x9F\x98", "\"ab\uFFFD\""}),
    test_support::CaseName());

struct ErrorCase {
    const char* name;
    std::string input;
    std::string expected;
};

class FindUtf8Error : public testing::TestWithParam<ErrorCase> {};

TEST_P(FindUtf8Error, DescribesTheFirstInvalidSequence) {
    auto error = find_utf8_error(GetParam().input);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), GetParam().expected);
}

// Input that ends inside a possible character is "incomplete"; otherwise the count covers the
// bytes that fitted before the break. In "ab" E1 80 "x" the x breaks off two good bytes at index
// 2. E0 needs a second byte from A0 up, so with 80 after it only E0 itself is counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindUtf8Error,
    testing::Values(ErrorCase{"lone_ff", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
                    ErrorCase{"incomplete", "\xC3", "incomplete utf-8 byte sequence from index 0"},
                    ErrorCase{"bad_continuation", "ab\xE1\x80x",
                              "invalid utf-8 sequence of 2 bytes from index 2"},
                    ErrorCase{"bad_second_of_e0", "\xE0\x80",
                              "invalid utf-8 sequence of 1 bytes from index 0"}),
    test_support::CaseName());

TEST(FindUtf8Error, AcceptsValidText) {
    EXPECT_FALSE(find_utf8_error("eor/portal \xC3\xA9"));
}

TEST(DisplayPath, KeepsThePathAsGivenAndReplacesInvalidBytes) {
    EXPECT_EQ(display_path("content/../x.qra"), "content/../x.qra");
    EXPECT_EQ(display_path("dir/\xFF.qra"), "dir/\uFFFD.qra");
}

TEST(IoError, RendersTheSystemMessageWithTheCode) {
    EXPECT_EQ(IoError::from_errno(2).text(), "No such file or directory (os error 2)");
    // This error stems from no errno value, so its text has no code at the end.
    EXPECT_EQ(IoError::unexpected_eof().text(), "failed to fill whole buffer");
}

} // namespace
} // namespace quellmar::platform
