// SPDX-License-Identifier: MIT
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace quellmar::content {
namespace {

using test_support::ChatPoseTableBuilder;

dat::ChatPoseTable decoded(const ChatPoseTableBuilder& builder) {
    const auto bytes = builder.build();
    platform::BinaryReader reader(bytes);
    return std::move(*dat::ChatPoseTable::read(reader));
}

std::vector<std::string_view> token_keys(const SoulEmoteCatalog& catalog) {
    std::vector<std::string_view> keys;
    for (const auto& token : catalog.tokens)
        keys.push_back(token.token);
    return keys;
}

TEST(SoulEmoteCatalog, OrdersTokensAsUnsignedBytesWhateverTheTableOrder) {
    ChatPoseTableBuilder builder;
    for (const char* token : {"wave2", "\xEF\xBB\xBF\xC3\xA9lan", "wave", "Wave", "z", "bow"})
        builder.tokens.emplace_back(token, "Pose");
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(decoded(builder)).value();
    EXPECT_EQ(token_keys(catalog),
              (std::vector<std::string_view>{"Wave", "bow", "wave", "wave2", "z", "\xC3\xA9lan"}));
}

TEST(SoulEmoteCatalog, CopiesTheTextsSoTheTableMayGo) {
    SoulEmoteCatalog catalog;
    {
        auto table = decoded(ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                                  .poses = {{"Wave", "You wave.", "He waves."}}});
        catalog = SoulEmoteCatalog::from_chat_pose_table(table).value();
    }
    EXPECT_EQ(catalog.resolve("wave"),
              (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

TEST(SoulEmoteCatalog, TakesOverATableGivenAwayAndReleasesIt) {
    auto table = decoded(ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                              .poses = {{"Wave", "You wave.", "He waves."}}});
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(std::move(table)).value();
    // Reading the table after the move is the point: the catalog took its storage.
    EXPECT_EQ(table.chat_pose_hash.size(), 0u);
    EXPECT_EQ(catalog.resolve("wave"),
              (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

TEST(SoulEmoteCatalog, EmptyTableGivesAnEmptyCatalog) {
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(dat::ChatPoseTable{}).value();
    EXPECT_EQ(catalog.tokens.size(), 0u);
    EXPECT_EQ(catalog.poses.size(), 0u);
    EXPECT_FALSE(catalog.resolve(""));
}

// The containers hand out views into the catalog's texts: a copy could outlive them.
TEST(SoulEmoteCatalog, ContainersOfViewsMoveButDoNotCopy) {
    EXPECT_FALSE(std::is_copy_constructible_v<SortedTextMap<SoulEmoteToken>>);
    EXPECT_FALSE(std::is_copy_assignable_v<SortedTextMap<SoulEmoteToken>>);
    EXPECT_FALSE(std::is_copy_constructible_v<SortedTextMap<SoulEmotePose>>);
    EXPECT_FALSE(std::is_copy_assignable_v<SortedTextMap<SoulEmotePose>>);
    EXPECT_FALSE(std::is_copy_constructible_v<SoulEmoteCatalog>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<SortedTextMap<SoulEmoteToken>>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<SortedTextMap<SoulEmotePose>>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<SoulEmoteCatalog>);
}

// A moved catalog keeps its texts where they were, so the records still read them.
TEST(SoulEmoteCatalog, RecordsStayValidAcrossMoves) {
    auto catalog = SoulEmoteCatalog::from_chat_pose_table(
                       decoded(ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}, {"bow", "Bow"}},
                                                    .poses = {{"Wave", "You wave.", "He waves."}}}))
                       .value();
    const SoulEmoteCatalog moved = std::move(catalog);
    EXPECT_EQ(moved.tokens.at(0), (SoulEmoteToken{"bow", "Bow"}));
    EXPECT_EQ(moved.tokens.begin()->pose, "Bow");
    EXPECT_EQ(moved.poses.find("Wave"), (SoulEmotePose{"Wave", "You wave.", "He waves."}));
    EXPECT_EQ(moved.resolve("wave"), (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

struct ResolveCase {
    const char* name;
    std::string_view token;
    std::optional<ResolvedSoulEmote> expected; // empty: the catalog has no such token
};

void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

class Resolve : public testing::TestWithParam<ResolveCase> {
protected:
    Resolve() {
        catalog_ = SoulEmoteCatalog::from_chat_pose_table(
                       decoded(ChatPoseTableBuilder{
                           .tokens = {{"wave", "Wave"},
                                      {"hi", "Wave"},
                                      {"moonwalk", "Moonwalk"},
                                      {"shrug", "Shrug"}},
                           .poses = {{"Wave", "You wave.", "He waves."}, {"Shrug", "", ""}}}))
                       .value();
    }

    SoulEmoteCatalog catalog_;
};

TEST_P(Resolve, FindsTheTokenByItsExactBytes) {
    EXPECT_EQ(catalog_.resolve(GetParam().token), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    testing::Values(ResolveCase{"finds_the_tokens_pose_and_its_texts", "wave",
                                ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}},
                    ResolveCase{"tokens_naming_one_pose_share_its_texts", "hi",
                                ResolvedSoulEmote{"hi", "Wave", "You wave.", "He waves."}},
                    ResolveCase{
                        "missing_pose_leaves_both_texts_absent", "moonwalk",
                        ResolvedSoulEmote{"moonwalk", "Moonwalk", std::nullopt, std::nullopt}},
                    ResolveCase{"empty_texts_are_present", "shrug",
                                ResolvedSoulEmote{"shrug", "Shrug", "", ""}},
                    ResolveCase{"another_case_is_another_token", "Wave", std::nullopt},
                    ResolveCase{"a_trailing_space_is_another_token", "wave ", std::nullopt},
                    ResolveCase{"a_prefix_is_another_token", "wav", std::nullopt},
                    ResolveCase{"the_empty_token_is_not_found", "", std::nullopt}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content
