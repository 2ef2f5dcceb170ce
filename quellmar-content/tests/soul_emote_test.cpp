#include "quellmar/content/soul_emote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmar::content {
namespace {

std::vector<std::string_view> token_keys(const SoulEmoteCatalog& catalog) {
    std::vector<std::string_view> keys;
    for (const auto& token : catalog.tokens) keys.push_back(token.token);
    return keys;
}

TEST(SoulEmoteCatalog, OrdersTokensAsUnsignedBytesWhateverTheTableOrder) {
    dat::ChatPoseTable table;
    for (const char* token : {"wave2", "\xC3\xA9lan", "wave", "Wave", "z", "bow"})
        table.chat_pose_hash[token] = "Pose";
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(table);
    EXPECT_EQ(token_keys(catalog), (std::vector<std::string_view>{"Wave", "bow", "wave", "wave2",
                                                                  "z", "\xC3\xA9lan"}));
}

TEST(SoulEmoteCatalog, CopiesTheTextsSoTheTableMayGo) {
    SoulEmoteCatalog catalog;
    {
        std::string token = "wave", pose = "Wave", mine = "You wave.", theirs = "He waves.";
        dat::ChatPoseTable table;
        table.chat_pose_hash[token] = pose;
        table.chat_emote_hash[pose] = {mine, theirs};
        catalog = SoulEmoteCatalog::from_chat_pose_table(table);
        token.assign(4, 'x');
        pose.assign(4, 'x');
        mine.assign(9, 'x');
        theirs.assign(9, 'x');
    }
    EXPECT_EQ(catalog.resolve("wave"),
              (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

TEST(SoulEmoteCatalog, EmptyTableGivesAnEmptyCatalog) {
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(dat::ChatPoseTable{});
    EXPECT_EQ(catalog.tokens.size(), 0u);
    EXPECT_EQ(catalog.poses.size(), 0u);
    EXPECT_FALSE(catalog.resolve(""));
}

class Resolve : public testing::Test {
protected:
    Resolve() {
        table_.chat_pose_hash["wave"] = "Wave";
        table_.chat_pose_hash["hi"] = "Wave";
        table_.chat_pose_hash["moonwalk"] = "Moonwalk";
        table_.chat_pose_hash["shrug"] = "Shrug";
        table_.chat_emote_hash["Wave"] = {"You wave.", "He waves."};
        table_.chat_emote_hash["Shrug"] = {"", ""};
        catalog_ = SoulEmoteCatalog::from_chat_pose_table(table_);
    }

    dat::ChatPoseTable table_;
    SoulEmoteCatalog catalog_;
};

TEST_F(Resolve, FindsTheTokensPoseAndItsTexts) {
    EXPECT_EQ(catalog_.resolve("wave"), (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

TEST_F(Resolve, TokensNamingOnePoseShareItsTexts) {
    EXPECT_EQ(catalog_.resolve("hi"), (ResolvedSoulEmote{"hi", "Wave", "You wave.", "He waves."}));
}

TEST_F(Resolve, MissingPoseLeavesBothTextsAbsent) {
    EXPECT_EQ(catalog_.resolve("moonwalk"),
              (ResolvedSoulEmote{"moonwalk", "Moonwalk", std::nullopt, std::nullopt}));
}

TEST_F(Resolve, EmptyTextsArePresent) {
    EXPECT_EQ(catalog_.resolve("shrug"), (ResolvedSoulEmote{"shrug", "Shrug", "", ""}));
}

TEST_F(Resolve, MatchesExactBytesOnly) {
    EXPECT_FALSE(catalog_.resolve("Wave"));
    EXPECT_FALSE(catalog_.resolve("wave "));
    EXPECT_FALSE(catalog_.resolve("wav"));
    EXPECT_FALSE(catalog_.resolve(""));
}

} // namespace
} // namespace quellmar::content
