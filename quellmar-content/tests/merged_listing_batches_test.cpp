// SPDX-License-Identifier: MIT
// Spans far longer than the merge's windows: the listing goes by batches of ids and refills
// the windows between them. Whatever the batches, it must list exactly what asking every
// archive for every key finds, in order.

#include "layered_fixture.hpp"
#include "listing/merged_listing_or_throw.hpp"
#include "listing/span_merge.hpp"
#include "listing/span_order_check.hpp"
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

// The listing as lines "id holding N, left out L" and each copy "archive@position state",
// "+N" after one whose archive's other copies are left out.
class BoundedLines final : public ListingObserver {
public:
    explicit BoundedLines(bool overlaps) : overlaps_(overlaps) {}

    bool overlaps_merge() const override { return overlaps_; }
    void key(const ListedKey& key) override { line("", key); }
    void unserved_key(const ListedKey& key) override { line("unserved ", key); }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace&,
                           const dat::DatError& error) override {
        failures.push_back(fmt::format("{}: {}", archive, error.text()));
    }

    std::vector<std::string> lines;
    std::vector<std::string> failures;

private:
    void line(std::string_view prefix, const ListedKey& key) {
        std::string text = fmt::format("{}{} holding {}, left out {}:", prefix, key.file_id,
                                       key.archives_holding, key.copies_left_out);
        for (const ArchiveCopy& copy : key.copies) {
            text += fmt::format(" {}@{} {}", copy.archive, copy.index_position,
                                copy_state_text(copy.state));
            if (copy.left_out > 0)
                text += fmt::format(" +{}", copy.left_out);
        }
        lines.push_back(std::move(text));
    }

    bool overlaps_;
};

// What the listing should give, worked out span by span: each copy's state as the archive's
// lookup makes of it (a sorted span's run of one id by the bisection, a span out of order by
// placing it whole), the precedence rule over the copies that lookups reach, then of each
// archive's copies the first kListedCopiesPerArchive and the one its lookup returns, the
// others counted on the last of these.
std::vector<std::string> expected_bounded(const std::vector<ArchiveSpec>& specs,
                                          const ListingFilter& filter) {
    std::map<std::uint32_t, std::vector<ArchiveCopy>> copies;
    for (std::size_t a = 0; a < specs.size(); ++a) {
        const std::vector<EntrySpec>& entries = specs[a].namespaces.at(0).entries;
        std::vector<std::uint32_t> ids;
        for (const EntrySpec& entry : entries)
            ids.push_back(entry.id);
        const auto copy_of = [&](std::uint32_t position, CopyState state) {
            ArchiveCopy copy{a, position, {}, state};
            copy.entry.flags = entries[position].fallback ? dat::QraEntry::kFallback : 0;
            return copy;
        };
        if (!std::is_sorted(ids.begin(), ids.end())) {
            for (const PlacedEntry& placed : place_entries(ids, 0, filter))
                copies[placed.id].push_back(copy_of(placed.position, placed.state));
            continue;
        }
        for (std::size_t first = 0; first < ids.size();) {
            std::size_t last = first;
            while (last + 1 < ids.size() && ids[last + 1] == ids[first])
                ++last;
            const auto count = static_cast<std::uint32_t>(ids.size());
            const std::uint32_t hit = bisection_hit(0, count, static_cast<std::uint32_t>(first),
                                                    static_cast<std::uint32_t>(last));
            if (ids[first] >= filter.first_id && ids[first] <= filter.last_id)
                for (std::size_t i = first; i <= last; ++i)
                    copies[ids[first]].push_back(
                        copy_of(static_cast<std::uint32_t>(i),
                                i == hit ? CopyState::shadowed : CopyState::unreachable_duplicate));
            first = last + 1;
        }
    }
    std::vector<std::string> lines;
    for (auto& [id, all] : copies) {
        std::sort(all.begin(), all.end(), [](const ArchiveCopy& x, const ArchiveCopy& y) {
            return x.archive != y.archive ? x.archive < y.archive
                                          : x.index_position < y.index_position;
        });
        const std::optional<std::size_t> winner = resolve_copy_states(all);
        std::vector<ArchiveCopy> listed;
        std::uint64_t left_out = 0;
        std::set<std::size_t> holding;
        std::size_t of_archive = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            of_archive = i > 0 && all[i].archive == all[i - 1].archive ? of_archive + 1 : 0;
            holding.insert(all[i].archive);
            if (of_archive < kListedCopiesPerArchive || lookup_reaches(all[i].state)) {
                listed.push_back(all[i]);
            } else {
                ++listed.back().left_out;
                ++left_out;
            }
        }
        // The count goes on the archive's last copy listed.
        for (std::size_t i = 0; i + 1 < listed.size(); ++i)
            if (listed[i + 1].archive == listed[i].archive)
                listed[i + 1].left_out += std::exchange(listed[i].left_out, 0);
        std::string text = fmt::format("{}{} holding {}, left out {}:", winner ? "" : "unserved ",
                                       id, holding.size(), left_out);
        for (const ArchiveCopy& copy : listed) {
            text += fmt::format(" {}@{} {}", copy.archive, copy.index_position,
                                copy_state_text(copy.state));
            if (copy.left_out > 0)
                text += fmt::format(" +{}", copy.left_out);
        }
        lines.push_back(std::move(text));
    }
    return lines;
}

std::vector<std::uint32_t> shuffled(std::uint32_t count, std::uint32_t universe, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> any(0, universe);
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t& id : ids)
        id = any(rng);
    return ids;
}

std::vector<std::uint32_t> with_repeats(std::vector<std::uint32_t> ids, std::size_t at,
                                        std::size_t count, std::uint32_t id) {
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), count, id);
    return ids;
}

struct BoundCase {
    const char* name;
    std::vector<ArchiveSpec> (*content)();
    ListingFilter filter;
};

void PrintTo(const BoundCase& c, std::ostream* out) {
    *out << c.name;
}

struct BoundRun {
    const char* name;
    bool overlaps;         // the merge on a thread of its own
    std::size_t placement; // bytes for each span out of order placed in pieces
};

class MergedListingBounds : public testing::TestWithParam<std::tuple<BoundCase, BoundRun>> {};

// However many copies of a key one archive's span holds, and however a span out of order is
// placed, the listing names each archive's first copies and the one its lookup returns, the
// winner among them, and counts the rest; the entries done still add up to the total.
TEST_P(MergedListingBounds, ListEachArchivesFirstCopiesAndCountTheRest) {
    const auto& [c, run] = GetParam();
    const std::vector<ArchiveSpec> specs = c.content();
    const LayeredContent content = build_layered(specs);
    BoundedLines listing(run.overlaps);
    platform::ProgressCounters progress;
    list_merged_or_throw(content.archives, c.filter, listing, &progress,
                         {.namespace_bytes = run.placement, .least_bytes = run.placement});
    EXPECT_TRUE(listing.failures.empty());
    EXPECT_EQ(listing.lines, expected_bounded(specs, c.filter));
    EXPECT_EQ(progress.units_done.load(), progress.units_total.load());
}

INSTANTIATE_TEST_SUITE_P(
    Content, MergedListingBounds,
    testing::Combine(
        testing::Values(
            // One id 6,000 times in a sorted span, longer than a window, and a few times in
            // another archive.
            BoundCase{"one_id_thousands_of_times",
                      [] {
                          return std::vector<ArchiveSpec>{
                              archive_of(0, with_repeats(ascending(0, 3000), 1000, 6000, 1000)),
                              archive_of(1, with_repeats(ascending(500, 2000), 500, 5, 1000)),
                              archive_of(2, with_repeats(ascending(900, 200), 100, 4097, 1000))};
                      },
                      {}},
            // The same in a span out of order, among sorted spans that share its ids.
            BoundCase{"one_id_thousands_of_times_out_of_order",
                      [] {
                          return std::vector<ArchiveSpec>{
                              archive_of(0, ascending(0, 3000)),
                              archive_of(1, with_repeats(shuffled(9000, 3000, 5), 4000, 6000, 77)),
                              archive_of(2, with_repeats(ascending(0, 3000), 77, 5000, 77))};
                      },
                      {}},
            // An id that the lookup of a span out of order never finds, thousands of times,
            // and that a sorted span serves.
            BoundCase{"unreachable_id_thousands_of_times",
                      [] {
                          std::vector<std::uint32_t> ids(5000, 7);
                          ids.insert(ids.end(), 20000, 1);
                          return std::vector<ArchiveSpec>{archive_of(0, std::move(ids)),
                                                          archive_of(1, ascending(5, 5))};
                      },
                      {}},
            // Spans out of order whose ids many other spans hold: their pieces join the batches.
            BoundCase{"spans_out_of_order_among_long_spans",
                      [] {
                          std::vector<ArchiveSpec> specs = random_archives(3, 3000, 8000, 6);
                          specs.push_back(archive_of(3, shuffled(20000, 8000, 7)));
                          specs.push_back(archive_of(4, shuffled(15000, 8000, 8)));
                          return specs;
                      },
                      {}},
            BoundCase{"id_range",
                      [] {
                          std::vector<ArchiveSpec> specs = random_archives(2, 3000, 8000, 9);
                          specs.push_back(archive_of(
                              2, with_repeats(shuffled(20000, 8000, 10), 50, 5000, 3000)));
                          return specs;
                      },
                      {.first_id = 2500, .last_id = 6000}}),
        testing::Values(BoundRun{"default", false, std::size_t{16} << 20},
                        BoundRun{"small_pieces", false, std::size_t{4} << 10},
                        BoundRun{"small_pieces_piped", true, std::size_t{4} << 10})),
    [](const testing::TestParamInfo<std::tuple<BoundCase, BoundRun>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

} // namespace
} // namespace quellmar::content
