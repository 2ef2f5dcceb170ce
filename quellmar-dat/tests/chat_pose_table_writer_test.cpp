// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <gtest/gtest.h>

namespace quellmar::dat {
namespace {

using platform::TextEncoding;

// Compares encoded bytes with expected ones, for pose tables and for single chat texts. The table
// tests add tokens and poses to a writer, then match its bytes() against what a
// ChatPoseTableBuilder makes from the same entries. The text cases run encode_chat_text over a
// list of inputs and expect either the stored bytes or the problem that stops the encoding.
TEST(ChatPoseTableWriter, LaysOutEntriesWithZeroFill) {
    ChatPoseTableWriter writer(0x0E000008);
    ASSERT_TRUE(writer.add_token("wave", "Wave"));
    ASSERT_TRUE(writer.add_pose("Wave", "You wave.", ""));
    const test_support::ChatPoseTableBuilder expected{
        .id = 0x0E000008, .tokens = {{"wave", "Wave"}}, .poses = {{"Wave", "You wave.", ""}}};
    EXPECT_EQ(writer.bytes(), expected.build());
}

TEST(ChatPoseTableWriter, WritesTheGivenBytesAfterEachCount) {
    ChatPoseTableWriter writer;
    ASSERT_TRUE(writer.add_token("wave", "Wave"));
    ASSERT_TRUE(writer.add_pose("Wave", "You wave.", ""));
    // The tails are given as bytes in file order and the builder takes 16-bit numbers, low byte
    // first: {0x34, 0x12} is 0x1234.
    writer.set_count_tails({0x80, 0x00}, {0x34, 0x12});
    const test_support::ChatPoseTableBuilder expected{.tokens = {{"wave", "Wave"}},
                                                      .poses = {{"Wave", "You wave.", ""}},
                                                      .ignored = 0x0080,
                                                      .emote_ignored = 0x1234};
    EXPECT_EQ(writer.bytes(), expected.build());
}

TEST(ChatPoseTableWriter, RefusesThe65536thEntryOfAMap) {
    ChatPoseTableWriter writer;
    // Empty, identical tokens are enough to reach the limit, so repeats must be accepted as
    // entries of their own.
    for (std::size_t i = 0; i < ChatPoseTableWriter::kMaxEntries; ++i)
        ASSERT_TRUE(writer.add_token("", ""));
    EXPECT_FALSE(writer.add_token("", ""));
    // The limit holds for each list by itself: full tokens leave room for poses, and the refused
    // token is not counted.
    EXPECT_TRUE(writer.add_pose("", "", ""));
    EXPECT_EQ(writer.tokens(), ChatPoseTableWriter::kMaxEntries);
}

struct EncodeCase {
    const char* name;
    std::string text;
    std::optional<TextEncoding> encoding;
    tl::expected<std::string, ChatTextProblem> stored;
};

class EncodeChatText : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeChatText, StoresWhatTheReadingGivesBack) {
    EXPECT_EQ(encode_chat_text(GetParam().text, GetParam().encoding), GetParam().stored);
}

using std::string_literals::operator""s;

// The marks decide the harder cases. U+00FF U+00FE would be the bytes FF FE in Windows-1252, a
// UTF-16 mark, so the free choice moves to UTF-8 and the plain request fails for the reversed
// pair. The limit of 65535 bytes includes the mark: 65533 letters and 3 mark bytes make 65536. The
// s suffix keeps the zero byte that would otherwise end the literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeChatText,
    testing::Values(
        EncodeCase{"plain_when_windows1252_holds_it", "caf\u00E9", std::nullopt, "caf\xE9"},
        EncodeCase{"utf8_with_its_mark_otherwise", "\u2665", std::nullopt, "\xEF\xBB\xBF\u2665"},
        EncodeCase{"plain_that_would_read_as_utf16_goes_to_utf8", "\u00FF\u00FEx", std::nullopt,
                   "\xEF\xBB\xBF\u00FF\u00FEx"},
        EncodeCase{"asked_plain_but_marked", "\u00FE\u00FF", TextEncoding::Windows1252,
                   tl::unexpected(ChatTextProblem::read_as_marked)},
        EncodeCase{"asked_plain_but_not_representable", "\u4E7E", TextEncoding::Windows1252,
                   tl::unexpected(ChatTextProblem::not_representable)},
        EncodeCase{"empty_utf16le_is_its_mark", "", TextEncoding::Utf16Le, "\xFF\xFE"},
        EncodeCase{"utf16be", "h", TextEncoding::Utf16Be, "\xFE\xFF\0h"s},
        EncodeCase{"longest_plain", std::string(65535, 'x'), std::nullopt, std::string(65535, 'x')},
        EncodeCase{"one_byte_too_long", std::string(65536, 'x'), std::nullopt,
                   tl::unexpected(ChatTextProblem::too_long)},
        EncodeCase{"utf8_mark_makes_it_too_long", std::string(65533, 'x'), TextEncoding::Utf8,
                   tl::unexpected(ChatTextProblem::too_long)}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::dat
