// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table_check.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <gtest/gtest.h>

namespace quellmar::dat {
namespace {

using test_support::ChatPoseTableBuilder;

// Each finding as "map[entry] at 0xOFFSET: text".
std::vector<std::string> findings_of(const ChatPoseTableBuilder& builder) {
    // Decoding and checking are both unwrapped with value(), so a builder passed here has to yield
    // bytes that decode. Malformed text is no obstacle, since it decodes to U+FFFD and is then
    // reported.
    const auto table =
        StoredChatPoseTable::read(platform::ByteBuffer::copy_of(builder.build())).value();
    const std::vector<ChatPoseFinding> findings = check_chat_pose_table(table).value();
    std::vector<std::string> lines;
    // The offsets in the expected strings come from the finding's own text; nothing is added for
    // them here.
    for (const ChatPoseFinding& finding : findings)
        lines.push_back(std::string(chat_pose_map_name(finding.map)) + "[" +
                        std::to_string(finding.entry) + "] " + finding.text());
    return lines;
}

// Two tokens may name the same pose without a finding.
TEST(ChatPoseTableCheck, ACleanTableHasNoFindings) {
    EXPECT_TRUE(findings_of({.tokens = {{"wave", "Wave"}, {"hi", "Wave"}},
                             .poses = {{"Wave", "You wave.", "{name} waves."}}})
                    .empty());
}

TEST(ChatPoseTableCheck, FindsEachMistake) {
    // Offsets in the expected texts follow from this layout. The header takes 8 bytes, entry 0
    // takes 8 + 8, and entry 1 takes 12 + 12, so the second wave starts at 48, or 0x30. The second
    // Wave pose starts at 124, or 0x7C.
    const ChatPoseTableBuilder builder{
        .tokens = {{"wave", "Wave"},
                   {"moonwalk", "Moonwalk"},
                   {"wave", "Wave"},
                   {"caf\xC3\xA9", "Wave"}},
        .poses = {{"Wave", test_support::utf16_with_bom(u"x") + "y", "ok"},
                  {"Unused", "\xEF\xBB\xBF\xC3", "b"},
                  {"Wave", "You wave.", "waves."}},
        .trailing = {0, 0, 0, 0, 9}};
    // Order matters: token findings precede pose findings, and each map runs by entry. Pose 0 is
    // still checked for bad text although pose 2 replaces it. Trailing bytes are reported under
    // index 3, one past the last pose.
    EXPECT_EQ(
        findings_of(builder),
        (std::vector<std::string>{
            "chat_pose_hash[0] token wave occurs again at chat_pose_hash[2] (0x30), whose copy "
            "the client keeps",
            "chat_pose_hash[1] token moonwalk names the pose Moonwalk, which the table does not "
            "define",
            "chat_pose_hash[3] the token of token caf\u00C3\u00A9 is UTF-8 stored without its "
            "byte-order mark: the client shows \"caf\u00C3\u00A9\", probably meant \"caf\u00E9\"",
            "chat_emote_hash[0] pose Wave occurs again at chat_emote_hash[2] (0x7C), whose copy "
            "the client keeps",
            "chat_emote_hash[0] the my_emote of pose Wave is malformed UTF-16LE and shows "
            "U+FFFD: \"x\uFFFD\"",
            "chat_emote_hash[1] the my_emote of pose Unused is malformed UTF-8 and shows U+FFFD: "
            "\"\uFFFD\"",
            "chat_emote_hash[1] no token names the pose Unused",
            "chat_emote_hash[3] 5 bytes after the last entry"}));
}

// U+FFFD counts as a mistake when decoding had to put it there, not when the file stores it
// correctly encoded.
TEST(ChatPoseTableCheck, AWellFormedReplacementCharacterIsNoFinding) {
    EXPECT_EQ(findings_of({.tokens = {{"t", "P"}},
                           .poses = {{"P", test_support::utf8_with_bom("\uFFFD"),
                                      test_support::utf16_with_bom(u"\uFFFD")}}}),
              std::vector<std::string>{});
}

TEST(ChatPoseTableCheck, ACountAtTheLimitIsAFinding) {
    ChatPoseTableBuilder builder{.tokens = {}, .poses = {{"P", "", ""}}};
    // The repeated token produces findings of its own, so the count is looked for at the end of
    // the list. Its index 65535 is one past the last entry, 65534.
    builder.tokens.assign(0xFFFF, {"t", "P"});
    const auto findings = findings_of(builder);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.back(),
              "chat_pose_hash[65535] chat_pose_hash holds 65535 entries, as many as its 16-bit "
              "count can say");
}

} // namespace
} // namespace quellmar::dat
