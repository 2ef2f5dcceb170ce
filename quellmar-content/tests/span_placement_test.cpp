// SPDX-License-Identifier: MIT
// A span out of order placed in pieces of bounded size hands out, piece after piece, exactly
// what placing it whole in memory gives, each id's entries past the listed ones counted on the
// last one held; whatever the budget, from one that holds every id to one that holds a few
// levels of the bisection.

#include "layered_fixture.hpp"
#include "listing/span_placement.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

std::string entry_text(const PlacedEntry& entry) {
    return fmt::format("{}@{} {} +{}", entry.id, entry.position, copy_state_text(entry.state),
                       entry.left_out);
}

// place_entries() of the whole span, then of each id the first kListedCopiesPerArchive
// entries and the one that the lookup returns, the others counted on the last of these.
std::vector<std::string> expected(const std::vector<std::uint32_t>& ids,
                                  const ListingFilter& filter) {
    const std::vector<PlacedEntry> placed = place_entries(ids, 0, filter);
    std::vector<PlacedEntry> kept;
    for (std::size_t first = 0; first < placed.size();) {
        std::size_t end = first;
        std::uint32_t left_out = 0;
        for (; end < placed.size() && placed[end].id == placed[first].id; ++end) {
            if (end - first < kListedCopiesPerArchive || placed[end].state == CopyState::shadowed)
                kept.push_back(placed[end]);
            else
                ++left_out;
        }
        kept.back().left_out = left_out;
        first = end;
    }
    std::vector<std::string> lines;
    for (const PlacedEntry& entry : kept)
        lines.push_back(entry_text(entry));
    return lines;
}

struct PlacementCase {
    const char* name;
    std::vector<std::uint32_t> (*ids)();
    ListingFilter filter;
};

void PrintTo(const PlacementCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<std::uint32_t> shuffled(std::uint32_t count, std::uint32_t universe, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> any(0, universe);
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t& id : ids)
        id = any(rng);
    return ids;
}

struct Budget {
    const char* name;
    std::size_t bytes;
};

class SpanPlacementPieces : public testing::TestWithParam<std::tuple<PlacementCase, Budget>> {};

TEST_P(SpanPlacementPieces, HandOutWhatPlacingTheWholeSpanGives) {
    const auto& [c, budget] = GetParam();
    const std::vector<std::uint32_t> ids = c.ids();
    ArchiveSpec spec{"a.qra", {{"n", {}}}};
    for (const std::uint32_t id : ids)
        spec.namespaces[0].entries.push_back({id});
    const LayeredContent content = build_layered({spec});
    const dat::QraReader& reader = *content.archives[0].reader;

    SpanPlacement placement(reader, reader.namespace_spans()[0], c.filter, budget.bytes);
    std::vector<std::string> lines;
    std::vector<PlacedEntry> piece;
    std::size_t pieces = 0;
    std::uint64_t placed_below = 0;
    while (!placement.done()) {
        ASSERT_TRUE(placement.next(piece));
        if (piece.empty())
            continue;
        ++pieces;
        // Whole ids, below the next piece's.
        EXPECT_GE(piece.front().id, placed_below);
        placed_below = placement.placed_below();
        EXPECT_LT(piece.back().id, placed_below);
        for (const PlacedEntry& entry : piece)
            lines.push_back(entry_text(entry));
    }
    EXPECT_EQ(lines, expected(ids, c.filter));
    // More entries than a piece of the small budget holds come in several.
    if (budget.bytes < 64 << 10 && lines.size() > 3 * kListedCopiesPerArchive) {
        EXPECT_GT(pieces, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spans, SpanPlacementPieces,
    testing::Combine(
        testing::Values(
            // Ids in no order, most of them held a few times.
            PlacementCase{"shuffled_with_duplicates", [] { return shuffled(30000, 9000, 1); }, {}},
            PlacementCase{"shuffled_far_apart", [] { return shuffled(30000, 0xFFFFFFF0, 2); }, {}},
            PlacementCase{"id_range",
                          [] { return shuffled(30000, 9000, 3); },
                          {.first_id = 2000, .last_id = 6999}},
            // One id far more often than it is listed, where the lookup finds it, then one
            // that the lookup never finds.
            PlacementCase{"one_id_thousands_of_times",
                          [] {
                              std::vector<std::uint32_t> ids = shuffled(20000, 9000, 4);
                              ids.insert(ids.begin() + 3000, 9000, 4500);
                              return ids;
                          },
                          {}},
            PlacementCase{"an_unreachable_id_thousands_of_times",
                          [] {
                              std::vector<std::uint32_t> ids(5000, 7);
                              ids.insert(ids.end(), 20000, 1);
                              return ids;
                          },
                          {}},
            PlacementCase{"descending",
                          [] {
                              std::vector<std::uint32_t> ids(25000);
                              for (std::size_t i = 0; i < ids.size(); ++i)
                                  ids[i] = static_cast<std::uint32_t>(3 * (ids.size() - i));
                              return ids;
                          },
                          {}}),
        testing::Values(Budget{"every_id", 64 << 20}, Budget{"a_few_levels", 4 << 10})),
    [](const testing::TestParamInfo<std::tuple<PlacementCase, Budget>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

} // namespace
} // namespace quellmar::content
