// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <gtest/gtest.h>

namespace quellmar::dat {
namespace {

using platform::TextEncoding;
using test_support::ChatPoseTableBuilder;

// Checks the view of a chat pose table that keeps what the stored bytes hold, entry by entry,
// beside the decoder that reads the same bytes. Tables are built in memory by
// ChatPoseTableBuilder, in some tests cut short, and passed through stored(), which copies them
// into a buffer and returns the table or the read error. Tests that expect a table call value() on
// that result, so a failed read throws and fails the test.
tl::expected<StoredChatPoseTable, platform::BinReadError>
stored(const std::vector<std::uint8_t>& bytes) {
    return StoredChatPoseTable::read(platform::ByteBuffer::copy_of(bytes));
}

TEST(StoredChatPoseTable, KeepsEveryEntryInStoredOrderWithPlacesAndEncodings) {
    // The first and third tokens are equal on purpose, and the second is big-endian UTF-16 behind
    // a byte order mark.
    const ChatPoseTableBuilder builder{
        .tokens = {{"wave", "Wave"},
                   {test_support::utf16_with_bom(u"hi", true), "Wave"},
                   {"wave", "Bow"}},
        .poses = {{"Wave", test_support::utf8_with_bom("You wave."), "\x93waves\x94"}},
        .trailing = {1, 2, 3}};
    const auto table = stored(builder.build()).value();
    EXPECT_EQ(table.id, 0x0E000007u);
    ASSERT_EQ(table.chat_pose_hash.size(), 3u);
    EXPECT_EQ(table.chat_pose_hash[0].offset, 8u);
    // The token at 8 takes a two-byte length and four characters, so it ends at 14; two bytes of
    // fill bring the pose to 16.
    EXPECT_EQ(table.chat_pose_hash[0].pose.offset, 14u + 2u);
    // A later entry with the same token wins; the earlier one stays in the list and names the
    // winner's index.
    EXPECT_EQ(table.chat_pose_hash[0].replaced_by, std::optional<std::size_t>(2));
    EXPECT_EQ(table.chat_pose_hash[1].token.text, "hi");
    EXPECT_EQ(table.chat_pose_hash[1].token.encoding, TextEncoding::Utf16Be);
    EXPECT_EQ(table.chat_pose_hash[1].token.bytes.size(), 4u); // after the mark
    EXPECT_EQ(table.chat_pose_hash[2].replaced_by, std::nullopt);
    ASSERT_EQ(table.chat_emote_hash.size(), 1u);
    // The three token entries end at 56 with their fill, and the second map's count and the two
    // bytes after it take four more.
    EXPECT_EQ(table.chat_emote_hash[0].offset, 60u);
    EXPECT_EQ(table.chat_emote_hash[0].my_emote.encoding, TextEncoding::Utf8);
    // Bytes 0x93 and 0x94 are curly quotes in Windows-1252, and the text comes out as UTF-8.
    EXPECT_EQ(table.chat_emote_hash[0].other_emote.text, "\u201Cwaves\u201D");
    // The end stops before the three trailing bytes, while size() counts them.
    EXPECT_EQ(table.end, builder.build().size() - 3);
    EXPECT_EQ(table.size(), builder.build().size());
}

// The bytes after each count mean nothing to the client, but they are kept as stored, each
// map's apart, so that the table can be written again as it was.
TEST(StoredChatPoseTable, KeepsTheBytesAfterEachCount) {
    const ChatPoseTableBuilder builder{.tokens = {{"wave", "Wave"}},
                                       .poses = {{"Wave", "You wave.", "waves."}},
                                       .ignored = 0x0080,
                                       .emote_ignored = 0x12FE};
    const auto table = stored(builder.build()).value();
    // The builder's value is stored low byte first, so 0x0080 gives 80 00.
    EXPECT_EQ(table.chat_pose_hash_tail, (ChatMapCountTail{0x80, 0x00}));
    EXPECT_EQ(table.chat_emote_hash_tail, (ChatMapCountTail{0xFE, 0x12}));
    const auto zero = stored(ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}}}.build()).value();
    EXPECT_EQ(zero.chat_pose_hash_tail, (ChatMapCountTail{0, 0}));
    EXPECT_EQ(zero.chat_emote_hash_tail, (ChatMapCountTail{0, 0}));
}

TEST(StoredChatPoseTable, AFinalFillPastTheEndEndsTheTableAtTheData) {
    auto bytes = ChatPoseTableBuilder{.poses = {{"P", "a", "b"}}}.build();
    // The last string takes three bytes and one of fill, so this cut removes only fill.
    bytes.resize(bytes.size() - 1);
    const auto table = stored(bytes).value();
    EXPECT_EQ(table.end, bytes.size());
}

// Every cut of a table fails both views with the same error, because both read it one way.
TEST(StoredChatPoseTable, FailsWhereTheDecoderFailsWithTheSameError) {
    const auto whole = ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                            .poses = {{"Wave", "You wave.", "waves."}}}
                           .build();
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(size));
        auto view = stored(cut);
        auto decoded = ChatPoseTable::read(platform::ByteBuffer::copy_of(cut));
        // This must stop the test on a mismatch, since error() below may only be called on a
        // failed result.
        ASSERT_EQ(view.has_value(), decoded.has_value()) << size;
        if (!view) {
            EXPECT_EQ(view.error().text(), decoded.error().text()) << size;
            EXPECT_EQ(view.error().frames().size(), decoded.error().frames().size()) << size;
        }
    }
}

} // namespace
} // namespace quellmar::dat
