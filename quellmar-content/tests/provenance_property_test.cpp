// SPDX-License-Identifier: MIT
// For random layered content (many archives, random ids, fallback marks, duplicate ids in a
// span, spans out of order, archives whose lookups fail), the provenance of every key and the
// merged listing name exactly the copy that the layered resolver serves, the listing leaves
// out no key that it serves, and both list the same copies with the same states, those that
// no lookup reaches included.

#include "layered_fixture.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

const std::vector<std::string> kLabels = {"a", "b", "eor/portal"};
// Kept small against spans of up to 14 entries and up to 7 archives, so that the same id often
// turns up twice in a span and in several archives.
constexpr std::uint32_t kIdUniverse = 24;

// All choices are drawn from the caller's generator, so with the same standard library a seed
// gives the same content again. Adding or reordering a draw changes what every later draw of that
// seed yields.
std::vector<ArchiveSpec> random_content(std::mt19937& rng) {
    auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
    std::vector<ArchiveSpec> specs(std::uniform_int_distribution<std::size_t>(1, 7)(rng));
    for (std::size_t a = 0; a < specs.size(); ++a) {
        specs[a].name = fmt::format("content_{:04}.qra", a);
        specs[a].lookups_fail = chance(0.08);
        for (const std::string& label : kLabels) {
            if (!chance(0.7))
                continue;
            NamespaceSpec ns{.label = label};
            // Zero is in the range, so a namespace can be present with no entries.
            const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 14)(rng);
            for (std::size_t i = 0; i < count; ++i)
                ns.entries.push_back(
                    {std::uniform_int_distribution<std::uint32_t>(0, kIdUniverse - 1)(rng),
                     chance(0.3)});
            // Spans that skip the next step stay in ascending order with equal ids side by side,
            // as a lookup by bisection needs.
            std::sort(ns.entries.begin(), ns.entries.end(),
                      [](const EntrySpec& x, const EntrySpec& y) { return x.id < y.id; });
            // Some spans out of order: a few entries swapped, or all of them shuffled.
            if (ns.entries.size() > 1 && chance(0.3)) {
                if (chance(0.3))
                    std::shuffle(ns.entries.begin(), ns.entries.end(), rng);
                // A swap may pick the same position twice or two equal ids, so a span that comes
                // through here can still be in order. The test therefore counts the disorder that
                // the listing reports.
                std::uniform_int_distribution<std::size_t> any(0, ns.entries.size() - 1);
                for (int swaps = 0; swaps < 2; ++swaps)
                    std::swap(ns.entries[any(rng)], ns.entries[any(rng)]);
            }
            specs[a].namespaces.push_back(std::move(ns));
        }
    }
    return specs;
}

using CopyId = std::tuple<std::size_t, std::uint32_t, CopyState>;
using Key = std::pair<std::string, std::uint32_t>;
using ArchivePosition = std::pair<std::size_t, std::uint32_t>;

// The entries that follow a higher id in their span: a listing that took the spans as sorted
// would leave them out.
std::set<ArchivePosition> entries_after_higher_ids(const std::vector<ArchiveSpec>& specs) {
    // For a span with ids 1, 5, 2, 3, 6 the highest id so far is 5 when 2 and 3 are met, so
    // positions 2 and 3 are recorded. An entry equal to the highest is a duplicate and is not
    // recorded.
    std::set<ArchivePosition> found;
    for (std::size_t a = 0; a < specs.size(); ++a) {
        // Positions run on through all of an archive's namespaces, to match index_position, while
        // the highest id starts again with each span.
        std::uint32_t position = 0;
        for (const NamespaceSpec& ns : specs[a].namespaces) {
            std::uint32_t highest = 0;
            for (std::size_t i = 0; i < ns.entries.size(); ++i, ++position) {
                if (i > 0 && ns.entries[i].id < highest)
                    found.emplace(a, position);
                highest = std::max(highest, ns.entries[i].id);
            }
        }
    }
    return found;
}

// Every key of the merged listing: its copies and its winner.
class Collector final : public ListingObserver {
public:
    void key(const ListedKey& key) override {
        // A key told twice would append its copies to the same entry, and the comparison with the
        // provenance's copies would then fail.
        auto& entry = keys[{std::string(key.namespace_->as_str()), key.file_id}];
        for (const ArchiveCopy& copy : key.copies)
            entry.first.emplace_back(copy.archive, copy.index_position, copy.state);
        // key.winner is an index into key.copies. The state is set here as a constant; the one the
        // listing gave is kept in the list of copies and compared there.
        entry.second = {key.copies[key.winner].archive, key.copies[key.winner].index_position,
                        CopyState::wins};
    }
    void unserved_key(const ListedKey& key) override {
        auto& copies = unserved[{std::string(key.namespace_->as_str()), key.file_id}];
        for (const ArchiveCopy& copy : key.copies)
            copies.emplace_back(copy.archive, copy.index_position, copy.state);
    }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {
        ++out_of_order;
    }
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {}

    std::map<Key, std::pair<std::vector<CopyId>, CopyId>> keys;
    std::map<Key, std::vector<CopyId>> unserved;
    int out_of_order = 0;
};

bool lookup_misses(const CopyId& copy) {
    return std::get<2>(copy) == CopyState::unreachable ||
           std::get<2>(copy) == CopyState::unreachable_duplicate;
}

// Asks the provenance, the resolver and the merged listing about the same 300 x 3 x 25 = 22,500
// keys and requires them to agree. The resolver is the reference for what is served.
TEST(ProvenanceProperty, WinnerIsTheResolversCopyForEveryKey) {
    int served_keys = 0;
    int keys_with_duplicates = 0;
    int keys_won_by_fallback = 0;
    int spans_out_of_order = 0;
    int keys_won_after_higher_ids = 0;
    int copies_the_lookup_misses = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        // A new generator for each seed lets the seed named in a failure's trace be run alone.
        std::mt19937 rng(seed);
        const std::vector<ArchiveSpec> specs = random_content(rng);
        const std::set<ArchivePosition> after_higher_ids = entries_after_higher_ids(specs);
        const LayeredContent content = build_layered(specs);
        const dat::LayeredResourceResolver resolver(content.sources);
        Collector listing;
        ASSERT_TRUE(list_merged(content.archives, {}, listing));
        spans_out_of_order += listing.out_of_order;

        for (const std::string& label : kLabels) {
            // The bound is inclusive: id 24 is outside the generated range 0 to 23, so each label
            // is also asked for a key that no archive holds.
            for (std::uint32_t id = 0; id <= kIdUniverse; ++id) {
                SCOPED_TRACE(fmt::format("seed {} key {}:{}", seed, label, id));
                const dat::ResourceKey key{label, id};
                const KeyProvenance provenance = key_provenance(content.archives, key);
                const auto metadata = resolver.get_metadata_by_key(key);
                const auto data = resolver.get_file_by_key(key);
                const auto listed = listing.keys.find({label, id});
                const ArchiveCopy* winner = provenance.winning_copy();
                // These two assertions make the later dereferences valid: once the winner is known
                // to be non-null, the metadata and the listed key exist too.
                ASSERT_EQ(winner != nullptr, metadata.has_value());
                ASSERT_EQ(listed != listing.keys.end(), metadata.has_value());
                // Expected even when some archives' lookups fail.
                EXPECT_TRUE(provenance.unscanned.empty());
                std::vector<CopyId> copies;
                for (const ArchiveCopy& copy : provenance.copies) {
                    copies.emplace_back(copy.archive, copy.index_position, copy.state);
                    // Adds one for each such copy, so a key with two of them counts twice.
                    if (copy.state == CopyState::unreachable_duplicate)
                        ++keys_with_duplicates;
                    if (lookup_misses(copies.back()))
                        ++copies_the_lookup_misses;
                }
                // A key without a winner is either told as unserved, with the same copies as its
                // provenance, or has no copies at all. The copies of a served key are compared
                // further down.
                if (const auto unserved = listing.unserved.find({label, id});
                    unserved != listing.unserved.end()) {
                    EXPECT_FALSE(metadata.has_value());
                    for (const CopyId& copy : unserved->second)
                        EXPECT_EQ(std::get<2>(copy), CopyState::unreachable);
                    EXPECT_EQ(copies, unserved->second);
                } else if (!winner) {
                    EXPECT_EQ(copies, std::vector<CopyId>{});
                }
                if (!winner) {
                    EXPECT_FALSE(data);
                    continue;
                }
                if (after_higher_ids.contains({winner->archive, winner->index_position}))
                    ++keys_won_after_higher_ids;
                ++served_keys;
                EXPECT_EQ(*metadata, (dat::ResourceMetadata{id, winner->entry.size,
                                                            winner->entry.fallback()}));
                ASSERT_TRUE(data) << data.error().text();
                // The marker is made from the winner's archive and index position, which ties the
                // served bytes to that copy and not merely to the key.
                EXPECT_EQ(
                    test_support::bytes_of(*data),
                    test_support::bytes_of(entry_marker(winner->archive, winner->index_position)));
                EXPECT_EQ(listed->second.second,
                          CopyId(winner->archive, winner->index_position, CopyState::wins));
                // Compares the order of the copies as well as their states.
                EXPECT_EQ(copies, listed->second.first);
                if (winner->entry.fallback())
                    ++keys_won_by_fallback;
            }
        }
    }
    // The generated content reaches the cases the property is about.
    EXPECT_GT(served_keys, 5000);
    // These floors are totals over all seeds. Changing the probabilities, the id range or the
    // number of seeds can push a total below its floor although the listing is right.
    EXPECT_GT(keys_with_duplicates, 500);
    EXPECT_GT(keys_won_by_fallback, 200);
    EXPECT_GT(spans_out_of_order, 300);
    EXPECT_GT(keys_won_after_higher_ids, 300);
    EXPECT_GT(copies_the_lookup_misses, 300);
}

} // namespace
} // namespace quellmar::content
