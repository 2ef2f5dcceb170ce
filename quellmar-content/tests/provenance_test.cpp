// SPDX-License-Identifier: MIT
#include "layered_fixture.hpp"
#include "quellmar/content/provenance.hpp"

#include <gtest/gtest.h>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

struct CopyRow {
    std::size_t archive;
    std::uint32_t index_position;
    CopyState state;
    std::string reason;

    friend bool operator==(const CopyRow&, const CopyRow&) = default;
    // googletest finds this by argument-dependent lookup and uses it to print rows when a
    // comparison fails.
    friend void PrintTo(const CopyRow& row, std::ostream* out) {
        *out << row.archive << " @" << row.index_position << " " << copy_state_text(row.state)
             << ": " << row.reason;
    }
};

// Keeps the order of provenance.copies, so the tests check mount order too. The reason needs the
// whole list and the winner, because it may name another copy or archive.
std::vector<CopyRow> rows(const LayeredContent& content, const KeyProvenance& provenance) {
    std::vector<CopyRow> out;
    for (const ArchiveCopy& copy : provenance.copies)
        out.push_back({copy.archive, copy.index_position, copy.state,
                       copy_reason(provenance.copies, provenance.winner, copy, content.archives)});
    return out;
}

// 0: fallback copy of 7; 1: unmarked 7 twice (positions 1, 2) between 5 and 9; 2: unmarked 7;
// 3: lookups fail; 4: fallback copy of 8 only.
std::vector<ArchiveSpec> four_layers() {
    return {{"first.qra", {{"eor/portal", {{7, true}}}}},
            {"second.qra", {{"eor/portal", {{5, false}, {7, false}, {7, false}, {9, false}}}}},
            {"third.qra", {{"eor/portal", {{7, false}}}}},
            {"broken.qra", {{"eor/portal", {{7, false}}}}, true},
            {"last.qra", {{"eor/portal", {{8, true}}}, {"other", {{7, false}}}}}};
}

// The copy of id 7 under "other" in last.qra must not appear, as the namespace is part of the key.
TEST(Provenance, ListsEveryCopyWithItsStateAndReason) {
    const LayeredContent content = build_layered(four_layers());
    const KeyProvenance provenance = key_provenance(content.archives, {"eor/portal", 7});
    EXPECT_EQ(
        rows(content, provenance),
        (std::vector<CopyRow>{
            {0, 0, CopyState::unused_fallback, "fallback copy unused: an unmarked copy exists"},
            // The bisection of the span 0..3 meets position 1 first.
            {1, 1, CopyState::wins, "first unmarked copy in mount order"},
            {1, 2, CopyState::unreachable_duplicate,
             "duplicate id in the same span: the lookup returns index position 1"},
            {2, 0, CopyState::shadowed, "shadowed by second.qra (position 2)"}}));
    // broken.qra holds the id as well, but its failed lookup yields this entry instead of a row.
    // The assertion guards the indexing below.
    ASSERT_EQ(provenance.failures.size(), 1u);
    EXPECT_EQ(provenance.failures[0].archive, 3u);
    EXPECT_EQ(provenance.failures[0].error.text(), "IO error: Input/output error (os error 5)");
}

TEST(Provenance, FallbackCopyWinsWhenNoArchiveHoldsAnUnmarkedOne) {
    const LayeredContent content = build_layered(four_layers());
    const KeyProvenance provenance = key_provenance(content.archives, {"eor/portal", 8});
    EXPECT_EQ(rows(content, provenance),
              (std::vector<CopyRow>{
                  {4, 0, CopyState::wins, "fallback copy: no archive holds an unmarked copy"}}));
}

TEST(Provenance, KeyThatNoArchiveServesHasNoCopies) {
    const LayeredContent content = build_layered(four_layers());
    // Id 6 falls between the 5 and 7 of second.qra, and "missing" is a namespace that no layer
    // has.
    for (const dat::ResourceKey key :
         {dat::ResourceKey{"eor/portal", 6}, dat::ResourceKey{"missing", 7}}) {
        const KeyProvenance provenance = key_provenance(content.archives, key);
        EXPECT_TRUE(provenance.copies.empty());
        EXPECT_EQ(provenance.winning_copy(), nullptr);
    }
}

// A span out of order, 5 7 3 7 9 8: the bisection of 0..5 meets position 3 first, so the
// lookup of 7 finds the 7 there and never the one at position 1, which no entry of its id lies
// beside, and the lookup of 8 goes on to 9 and finds nothing. Every copy is listed all the
// same, with the state that ls --all gives it.
TEST(Provenance, ListsTheCopiesOfASpanOutOfOrderThatNoLookupReaches) {
    const LayeredContent content = build_layered(
        {{"first.qra",
          {{"n", {{5, false}, {7, false}, {3, false}, {7, false}, {9, false}, {8, false}}}}},
         {"second.qra", {{"n", {{8, true}}}}}});
    const KeyProvenance seven = key_provenance(content.archives, {"n", 7});
    EXPECT_EQ(rows(content, seven),
              (std::vector<CopyRow>{
                  {0, 1, CopyState::unreachable_duplicate,
                   "duplicate id in the same span: the lookup returns index position 3"},
                  {0, 3, CopyState::wins, "first unmarked copy in mount order"}}));
    // 8 is served by the fallback copy of second.qra: first.qra's lookup misses its own.
    const KeyProvenance eight = key_provenance(content.archives, {"n", 8});
    EXPECT_EQ(rows(content, eight),
              (std::vector<CopyRow>{
                  {0, 5, CopyState::unreachable,
                   "out of order in its span: the lookup of its id does not reach it"},
                  {1, 0, CopyState::wins, "fallback copy: no archive holds an unmarked copy"}}));
    // A key that only such an entry holds is served by nobody, and its copy is listed.
    const LayeredContent alone = build_layered(
        {{"first.qra", {{"n", {{5, false}, {7, false}, {3, false}, {9, false}, {8, false}}}}}});
    const KeyProvenance unserved = key_provenance(alone.archives, {"n", 8});
    EXPECT_EQ(unserved.winning_copy(), nullptr);
    EXPECT_EQ(rows(alone, unserved),
              (std::vector<CopyRow>{
                  {0, 4, CopyState::unreachable,
                   "out of order in its span: the lookup of its id does not reach it"}}));
}

// A span that its lookup reads but that cannot be read whole: the archive is named, and the
// copies that its lookup reaches are still listed.
TEST(Provenance, ASpanThatCannotBeReadWholeListsWhatTheLookupReaches) {
    LayeredContent content = build_layered(
        {{"first.qra", {{"n", {{3, false}, {7, false}, {7, false}, {9, false}, {5, false}}}}}});
    content.states[0]->longest_read = dat::QraEntry::kSize;
    const KeyProvenance provenance = key_provenance(content.archives, {"n", 7});
    ASSERT_EQ(provenance.unscanned.size(), 1u);
    EXPECT_EQ(provenance.unscanned[0].archive, 0u);
    EXPECT_EQ(provenance.unscanned[0].error.text(), "IO error: Input/output error (os error 5)");
    EXPECT_TRUE(provenance.failures.empty());
    EXPECT_EQ(rows(content, provenance),
              (std::vector<CopyRow>{
                  {0, 1, CopyState::unreachable_duplicate,
                   "duplicate id in the same span: the lookup returns index position 2"},
                  {0, 2, CopyState::wins, "first unmarked copy in mount order"}}));
}

TEST(Provenance, LaterFallbackCopiesAreShadowedByTheFirst) {
    // The reason counts mount positions from 1 while the row counts archives from 0, so x.qra is
    // archive 0 and position 1.
    const LayeredContent content =
        build_layered({{"x.qra", {{"n", {{1, true}}}}}, {"y.qra", {{"n", {{1, true}}}}}});
    EXPECT_EQ(rows(content, key_provenance(content.archives, {"n", 1})),
              (std::vector<CopyRow>{
                  {0, 0, CopyState::wins, "fallback copy: no archive holds an unmarked copy"},
                  {1, 0, CopyState::shadowed, "shadowed by x.qra (position 1)"}}));
}

} // namespace
} // namespace quellmar::content
