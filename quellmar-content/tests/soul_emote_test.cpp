// SPDX-License-Identifier: MIT
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace quellmar::content {
namespace {

using test_support::ChatPoseTableBuilder;

// Builds chat pose tables in memory, decodes them and checks the SoulEmoteCatalog made from them.
// from_chat_pose_table is exercised in two ways, with a table that is copied from and with one
// that is moved in and gives up its storage, and both must yield the same records. The catalog's
// records are views into text it keeps, so several tests check lifetimes, addresses and moves
// besides content. Lookups go through resolve(), which joins a token to its pose, or through
// find() and find_each() on the sorted maps. decoded() returns after its input bytes are gone, so
// the table must own its texts.
dat::ChatPoseTable decoded(const ChatPoseTableBuilder& builder) {
    const auto bytes = builder.build();
    platform::BinaryReader reader(bytes);
    return std::move(*dat::ChatPoseTable::read(reader));
}

// The views point into the catalog's texts, so the catalog has to outlive the returned vector.
std::vector<std::string_view> token_keys(const SoulEmoteCatalog& catalog) {
    std::vector<std::string_view> keys;
    for (const auto& token : catalog.tokens)
        keys.push_back(token.token);
    return keys;
}

TEST(SoulEmoteCatalog, OrdersTokensAsUnsignedBytesWhateverTheTableOrder) {
    ChatPoseTableBuilder builder;
    // The accented token comes with a UTF-8 mark, which must be dropped before sorting and
    // comparing.
    for (const char* token : {"wave2", "\xEF\xBB\xBF\xC3\xA9lan", "wave", "Wave", "z", "bow"})
        builder.tokens.emplace_back(token, "Pose");
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(decoded(builder)).value();
    // "W" is 0x57, "b" 0x62, "z" 0x7A and the first byte of the accented token 0xC3. Compared as
    // signed chars, 0xC3 would be negative and that token would come first.
    EXPECT_EQ(token_keys(catalog),
              (std::vector<std::string_view>{"Wave", "bow", "wave", "wave2", "z", "\xC3\xA9lan"}));
}

TEST(SoulEmoteCatalog, CopiesTheTextsSoTheTableMayGo) {
    SoulEmoteCatalog catalog;
    {
        auto table = decoded(ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                                  .poses = {{"Wave", "You wave.", "He waves."}}});
        // Passing the table as an lvalue asks for a copy. The table dies at the closing brace, so
        // the lookup below works only if the catalog kept no view into it.
        catalog = SoulEmoteCatalog::from_chat_pose_table(table).value();
    }
    EXPECT_EQ(catalog.resolve("wave"),
              (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

TEST(SoulEmoteCatalog, TakesOverATableGivenAwayAndReleasesIt) {
    auto table = decoded(ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                              .poses = {{"Wave", "You wave.", "He waves."}}});
    // The move selects taking over instead of copying; the same call with a plain `table` would
    // leave the table filled.
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(std::move(table)).value();
    // Reading the table after the move is the point: the catalog took its storage.
    EXPECT_EQ(table.chat_pose_hash.size(), 0u);
    EXPECT_EQ(catalog.resolve("wave"),
              (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

// Texts stored every way the table stores them: ASCII and UTF-8 behind its mark, which are
// used where they lie, windows-1252 beyond ASCII and UTF-16, which are converted, empty ones,
// and keys given twice.
ChatPoseTableBuilder mixed_table() {
    using test_support::utf16_with_bom;
    using test_support::utf8_with_bom;
    // Six token rows give five tokens and four pose rows give three poses, because the later row
    // wins for "wave" and for "Wave". The accented token is stored in windows-1252 while the pose
    // it names is UTF-16 in both lists, so the two can only be joined after conversion.
    return ChatPoseTableBuilder{
        .tokens = {{"wave", "Wave"},
                   {"caf\xE9", utf16_with_bom(u"Caf\u00E9")},
                   {utf8_with_bom("\xC3\xA9lan"), "Elan"},
                   {utf16_with_bom(u"hug", true), ""},
                   {"wave", "BigWave"},
                   {"", "Nameless"}},
        .poses = {{"Wave", "You wave.", "He waves."},
                  {utf16_with_bom(u"Caf\u00E9"), "You sip a caf\xE9.", utf8_with_bom("He sips.")},
                  {"BigWave", "", "\x93Hi\x94"},
                  {"Wave", "You wave again.", "He waves again."}}};
}

// Copies the records into a vector so that whole lists can be compared at once. The records still
// view the catalog's texts, so the catalog must stay alive meanwhile.
std::vector<SoulEmoteToken> token_records(const SoulEmoteCatalog& catalog) {
    return {catalog.tokens.begin(), catalog.tokens.end()};
}

std::vector<SoulEmotePose> pose_records(const SoulEmoteCatalog& catalog) {
    return {catalog.poses.begin(), catalog.poses.end()};
}

TEST(SoulEmoteCatalog, ATableHandedOverGivesTheCatalogThatCopyingGives) {
    const auto table = decoded(mixed_table());
    // The const lvalue here is copied from, while the temporary on the next statement is taken
    // over.
    const auto copied = SoulEmoteCatalog::from_chat_pose_table(table).value();
    const auto taken = SoulEmoteCatalog::from_chat_pose_table(decoded(mixed_table())).value();
    EXPECT_EQ(token_records(taken), token_records(copied));
    EXPECT_EQ(pose_records(taken), pose_records(copied));
    // Comparing the two catalogs alone would miss an error common to both ways, so one of them is
    // also held against literal UTF-8.
    EXPECT_EQ(token_records(taken), (std::vector<SoulEmoteToken>{{"", "Nameless"},
                                                                 {"caf\xC3\xA9", "Caf\xC3\xA9"},
                                                                 {"hug", ""},
                                                                 {"wave", "BigWave"},
                                                                 {"\xC3\xA9lan", "Elan"}}));
    // In windows-1252 the bytes 0x93 and 0x94 are curly quotation marks, which become the
    // three-byte sequences E2 80 9C and E2 80 9D.
    EXPECT_EQ(pose_records(taken),
              (std::vector<SoulEmotePose>{{"BigWave", "", "\xE2\x80\x9CHi\xE2\x80\x9D"},
                                          {"Caf\xC3\xA9", "You sip a caf\xC3\xA9.", "He sips."},
                                          {"Wave", "You wave again.", "He waves again."}}));
}

TEST(SoulEmoteCatalog, KeepsTheTextsOfATableHandedOverWhereTheTableDecodedThem) {
    auto contents = platform::ByteBuffer::copy_of(mixed_table().build());
    // The address range is noted before `contents` is moved into the table. The checks below rely
    // on the moves handing the allocation on without relocating its bytes.
    const auto* first = reinterpret_cast<const char*>(contents.data());
    const auto* end = first + contents.size();
    const auto in_contents = [&](std::string_view text) {
        // std::less_equal<> gives a total order even for pointers into different allocations,
        // where the built-in <= gives an unspecified result. Converted texts lie outside the
        // buffer, so that case does occur here.
        return std::less_equal<>()(first, text.data()) &&
               std::less_equal<>()(text.data() + text.size(), end);
    };
    auto table = dat::ChatPoseTable::read(std::move(contents)).value();
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(std::move(table)).value();

    const auto wave = catalog.resolve("wave").value();
    // Plain ASCII needs no conversion, so the views point straight into the buffer.
    EXPECT_TRUE(in_contents(wave.token));
    EXPECT_TRUE(in_contents(wave.pose));
    const auto elan = catalog.tokens.find("\xC3\xA9lan").value();
    // The text behind a UTF-8 mark also stays in place; its view merely starts after the three
    // bytes of the mark.
    EXPECT_TRUE(in_contents(elan.token));
    const auto cafe = catalog.resolve("caf\xC3\xA9").value();
    EXPECT_EQ(cafe, (ResolvedSoulEmote{"caf\xC3\xA9", "Caf\xC3\xA9", "You sip a caf\xC3\xA9.",
                                       "He sips."}));
    // The token came from windows-1252 and the pose name from UTF-16, so both had to be rewritten
    // elsewhere. The other_emote text of the same record was marked UTF-8 and remains in the
    // buffer, which shows that the choice is made per text and not per record.
    EXPECT_FALSE(in_contents(cafe.token));
    EXPECT_FALSE(in_contents(cafe.pose));
    EXPECT_TRUE(in_contents(*cafe.other_emote));
}

TEST(SoulEmoteCatalog, EmptyTableGivesAnEmptyCatalog) {
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(dat::ChatPoseTable{}).value();
    EXPECT_EQ(catalog.tokens.size(), 0u);
    EXPECT_EQ(catalog.poses.size(), 0u);
    // The empty string is an ordinary key: it is found only when the table lists it, as
    // mixed_table() does with "Nameless".
    EXPECT_FALSE(catalog.resolve(""));
}

// The containers hand out views into the catalog's texts: a copy could outlive them.
TEST(SoulEmoteCatalog, ContainersOfViewsMoveButDoNotCopy) {
    // Checked as values and not with static_assert, so a broken trait is reported as a failed test
    // instead of stopping the build.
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
    // "bow" comes first by sort order although the table lists "wave" first. It names a pose
    // without a row, which does not keep the token out of the catalog.
    EXPECT_EQ(moved.tokens.at(0), (SoulEmoteToken{"bow", "Bow"}));
    EXPECT_EQ(moved.tokens.begin()->pose, "Bow");
    EXPECT_EQ(moved.poses.find("Wave"), (SoulEmotePose{"Wave", "You wave.", "He waves."}));
    EXPECT_EQ(moved.resolve("wave"), (ResolvedSoulEmote{"wave", "Wave", "You wave.", "He waves."}));
}

// More keys than one pass of side-by-side lookups takes, among them keys that share their
// first eight bytes, the empty key, keys that are missing, prefixes of keys and keys with one
// more byte.
TEST(SortedTextMap, FindEachGivesWhatFindGives) {
    ChatPoseTableBuilder builder;
    // The three names starting with "LongPref" agree in their first eight bytes, so they can be
    // told apart only by the bytes and lengths after that.
    std::vector<std::string> names{"", "LongPrefixed", "LongPrefix", "LongPrefixedToo", "A"};
    // Gives Pose0, Pose3 and so on up to Pose117, which makes 45 names with the five above.
    for (int i = 0; i < 40; ++i)
        names.push_back(fmt::format("Pose{}", i * 3));
    for (const std::string& name : names)
        builder.poses.push_back({name, "mine " + name, "theirs " + name});
    const auto catalog = SoulEmoteCatalog::from_chat_pose_table(decoded(builder)).value();

    std::vector<std::string> keys = names;
    for (const char* other : {"LongPrefixe", "LongPrefixedT", "B", "Pose1", "Pose30x", "\xFF"})
        keys.emplace_back(other);
    // These numbers leave a remainder of 1 when divided by 3, so none of the 40 keys exists. With
    // the 45 names and the six odd ones, 91 keys are looked up.
    for (int i = 0; i < 40; ++i)
        keys.push_back(fmt::format("Pose{}", i * 3 + 1));
    // Puts the requests out of sorted order and moves the empty name from the front to the very
    // end, where found.back() checks it.
    std::reverse(keys.begin(), keys.end());
    // Taken only once `keys` is final, since adding or moving strings afterwards could invalidate
    // the views.
    const std::vector<std::string_view> views(keys.begin(), keys.end());

    // One slot per key: the result for views[i] is read from found[i].
    std::vector<std::optional<SoulEmotePose>> found(views.size());
    catalog.poses.find_each(views, found);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(found[i], catalog.poses.find(views[i])) << views[i];
        hits += found[i].has_value() ? 1u : 0u;
    }
    // Guards against find() and find_each() agreeing on wrong misses: exactly the 45 names must be
    // hits.
    EXPECT_EQ(hits, names.size());
    EXPECT_EQ(found.back(), (SoulEmotePose{"", "mine ", "theirs "}));

    const SortedTextMap<SoulEmotePose> empty;
    // Filled with records beforehand, so the comparison passes only if find_each() clears the slot
    // of a missing key, even when the map is empty.
    std::vector<std::optional<SoulEmotePose>> none(3, SoulEmotePose{"x", "y", "z"});
    empty.find_each(std::vector<std::string_view>{"", "a", "b"}, none);
    EXPECT_EQ(none, (std::vector<std::optional<SoulEmotePose>>(3)));
}

// The views in `token` and `expected` refer to string literals, which live for the whole program,
// so cases can be copied freely.
struct ResolveCase {
    const char* name;
    std::string_view token;
    std::optional<ResolvedSoulEmote> expected; // empty: the catalog has no such token
};

// GoogleTest finds this through the type's namespace and prints the case name; otherwise it would
// fall back to dumping the bytes of the struct.
void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

class Resolve : public testing::TestWithParam<ResolveCase> {
protected:
    // Runs again for every case, since GoogleTest constructs a new fixture for each one. "wave"
    // and "hi" share a pose, "Moonwalk" has no pose row, and "Shrug" has a row with two empty
    // texts.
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
    // Both sides are optionals, so a token that must be missing is checked by the same comparison
    // as a full record.
    EXPECT_EQ(catalog_.resolve(GetParam().token), GetParam().expected);
}

// The cases keep three outcomes apart: no token gives an empty result, a token whose pose has no
// row gives a record with both texts as nullopt, and a row with empty texts gives "" for both.
// Code that treats nullopt and "" alike would fail on "moonwalk" or "shrug".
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
