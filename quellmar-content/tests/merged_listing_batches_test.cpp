// SPDX-License-Identifier: MIT
// Spans far longer than the merge's windows: the listing goes by batches of ids and refills
// the windows between them. Whatever the batches, it must list exactly what asking every
// archive for every key finds, in order.

#include "layered_fixture.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

std::string copies_text(std::span<const ArchiveCopy> copies) {
    std::string text;
    for (const ArchiveCopy& copy : copies)
        text += fmt::format(" {}@{} {}", copy.archive, copy.index_position,
                            copy_state_text(copy.state));
    return text;
}

// The listing as lines "id holding N copies...", "unserved id ..." for keys nobody serves.
class Lines final : public ListingObserver {
public:
    void key(const ListedKey& key) override {
        lines.push_back(fmt::format("{} holding {}{}", key.file_id, key.archives_holding,
                                    copies_text(key.copies)));
    }
    void unserved_key(const ListedKey& key) override {
        lines.push_back(fmt::format("unserved {} holding {}{}", key.file_id, key.archives_holding,
                                    copies_text(key.copies)));
    }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace&,
                           const dat::DatError& error) override {
        failures.push_back(fmt::format("{}: {}", archive, error.text()));
    }

    std::vector<std::string> lines;
    std::vector<std::string> failures;
};

// What each archive's own lookup makes of every id that some span holds: one line per key as
// the listing should give it. A key that no lookup finds is held only by the entries of one
// archive out of order that the lookup misses.
std::vector<std::string> expected_lines(const std::vector<ArchiveSpec>& specs,
                                        const LayeredContent& content,
                                        const ListingFilter& filter) {
    std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::size_t>>> held;
    for (std::size_t a = 0; a < specs.size(); ++a)
        for (std::size_t i = 0; i < specs[a].namespaces.at(0).entries.size(); ++i)
            held[specs[a].namespaces[0].entries[i].id].emplace_back(a, i);
    std::vector<std::string> lines;
    for (const auto& [id, places] : held) {
        if (id < filter.first_id || id > filter.last_id)
            continue;
        const KeyProvenance provenance = key_provenance(content.archives, {"n", id});
        if (provenance.winner) {
            std::set<std::size_t> archives;
            for (const ArchiveCopy& copy : provenance.copies)
                archives.insert(copy.archive);
            lines.push_back(fmt::format("{} holding {}{}", id, archives.size(),
                                        copies_text(provenance.copies)));
            continue;
        }
        std::string line = fmt::format("unserved {} holding 1", id);
        for (const auto& [archive, position] : places)
            line += fmt::format(" {}@{} unreachable", archive, position);
        lines.push_back(line);
    }
    return lines;
}

ArchiveSpec archive_of(std::size_t number, std::vector<std::uint32_t> ids) {
    ArchiveSpec spec{fmt::format("content_{:04}.qra", number), {{"n", {}}}};
    for (std::size_t i = 0; i < ids.size(); ++i)
        spec.namespaces[0].entries.push_back({ids[i], i % 7 == 3});
    return spec;
}

// Archives of a few thousand sorted ids drawn from `universe`, so that many ids have copies
// in several archives and a few have several in one span.
std::vector<ArchiveSpec> random_archives(std::size_t archives, std::size_t entries,
                                         std::uint32_t universe, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> any(0, universe);
    std::vector<ArchiveSpec> specs;
    for (std::size_t a = 0; a < archives; ++a) {
        std::vector<std::uint32_t> ids(entries);
        for (std::uint32_t& id : ids)
            id = any(rng);
        std::sort(ids.begin(), ids.end());
        specs.push_back(archive_of(a, std::move(ids)));
    }
    return specs;
}

std::vector<std::uint32_t> ascending(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t i = 0; i < count; ++i)
        ids[i] = first + i;
    return ids;
}

struct BatchCase {
    const char* name;
    std::vector<ArchiveSpec> (*content)();
    ListingFilter filter;
};

void PrintTo(const BatchCase& c, std::ostream* out) {
    *out << c.name;
}

class MergedListingBatches : public testing::TestWithParam<BatchCase> {};

TEST_P(MergedListingBatches, ListsWhatEveryArchivesLookupFinds) {
    const std::vector<ArchiveSpec> specs = GetParam().content();
    const LayeredContent content = build_layered(specs);
    Lines listing;
    platform::ProgressCounters progress;
    ASSERT_TRUE(list_merged(content.archives, GetParam().filter, listing, &progress));
    EXPECT_TRUE(listing.failures.empty());
    EXPECT_EQ(listing.lines, expected_lines(specs, content, GetParam().filter));
    EXPECT_EQ(progress.units_done.load(), progress.units_total.load());
}

INSTANTIATE_TEST_SUITE_P(
    Content, MergedListingBatches,
    testing::Values(
        // Ids close together: the batches' ids span fewer than 16 bits.
        BatchCase{"dense_ids", [] { return random_archives(5, 3000, 4000, 1); }, {}},
        // Ids across the whole range: the batches' ids span up to 32 bits and share buckets.
        BatchCase{
            "ids_across_the_range", [] { return random_archives(4, 2500, 0xFFFFFFFF, 2); }, {}},
        // More copies at once than one sub-batch holds: it is cut between two ids.
        BatchCase{
            "more_copies_than_a_sub_batch", [] { return random_archives(10, 1100, 2000, 5); }, {}},
        BatchCase{"id_range_inside_the_spans",
                  [] { return random_archives(4, 3000, 5000, 3); },
                  {.first_id = 1234, .last_id = 3456}},
        // One id fills more than a whole window of one span, and is held by others too.
        BatchCase{"one_id_longer_than_a_window",
                  [] {
                      std::vector<std::uint32_t> ids = ascending(0, 1000);
                      ids.insert(ids.end(), 2500, 1000);
                      const std::vector<std::uint32_t> after = ascending(1001, 1500);
                      ids.insert(ids.end(), after.begin(), after.end());
                      std::vector<std::uint32_t> others = ascending(0, 3000);
                      others.insert(others.begin() + 1000, 3, 1000);
                      return std::vector<ArchiveSpec>{archive_of(0, ascending(500, 2000)),
                                                      archive_of(1, std::move(ids)),
                                                      archive_of(2, std::move(others))};
                  },
                  {}},
        // A long span out of order among spans in order: its placed entries join the batches.
        BatchCase{"span_out_of_order_among_long_spans",
                  [] {
                      std::vector<ArchiveSpec> specs = random_archives(3, 3000, 6000, 4);
                      // Ids that no other archive holds; two far apart swapped.
                      std::vector<std::uint32_t> ids = ascending(10000, 3000);
                      std::swap(ids[100], ids[2900]);
                      specs.push_back(archive_of(3, std::move(ids)));
                      return specs;
                  },
                  {}}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content
