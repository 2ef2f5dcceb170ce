// SPDX-License-Identifier: MIT
#include "layered_fixture.hpp"
#include "listing_fixture.hpp"
#include "quellmar/content/served_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

// Compares the table from build_served_key_table with the winners that list_merged reports for the
// same archives. Winners collects the listing and table_lines() walks the table, both writing one
// text line per key, so a difference in order, archive, position or entry shows up as a differing
// string. Random layers from a fixed seed supply the input for that comparison, and small fixed
// archives cover warnings, unusable labels and payload identity. Labels given to ns() must be
// valid, since it dereferences the result at once.
dat::ResourceNamespace ns(std::string_view label) {
    return *dat::ResourceNamespace::new_(label);
}

// Every served key with the copy that the merged listing names winner, as one line each.
class Winners final : public ListingObserver {
public:
    void key(const ListedKey& key) override {
        const ArchiveCopy& copy = key.copies[key.winner];
        // The field order and separators must match table_lines() exactly, or equal rows would
        // compare as different.
        lines.push_back(fmt::format("{}:{} {}@{} {}+{} {} {}", *key.namespace_, key.file_id,
                                    copy.archive, copy.index_position, copy.entry.offset,
                                    copy.entry.comp_size, copy.entry.size, copy.entry.flags));
    }
    // Warnings add no line, so `lines` holds served keys alone and stays comparable with the
    // table's rows.
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {}
    std::vector<std::string> lines;
};

std::vector<std::string> table_lines(const ServedKeyTable& table) {
    std::vector<std::string> lines;
    for (std::size_t row = 0; row < table.size(); ++row) {
        const dat::QraEntry entry = table.entry(row);
        // The columns file_ids(), archives() and index_positions() run in parallel: one row number
        // selects the same key in each of them.
        lines.push_back(fmt::format("{}:{} {}@{} {}+{} {} {}", table.key(row).namespace_,
                                    table.file_ids()[row], table.archives()[row],
                                    table.index_positions()[row], entry.offset, entry.comp_size,
                                    entry.size, entry.flags));
    }
    return lines;
}

// Random layers: fallback marks, duplicate ids, spans out of order, namespaces missing from
// some archives.
std::vector<ArchiveSpec> random_layers(std::mt19937& random) {
    const char* labels[] = {"eor/cell", "eor/portal", "eor/text"};
    std::vector<ArchiveSpec> specs;
    const int archives = 1 + static_cast<int>(random() % 5);
    for (int a = 0; a < archives; ++a) {
        ArchiveSpec spec{fmt::format("content_{:04}.qra", a), {}};
        for (const char* label : labels) {
            if (random() % 3 == 0)
                continue;
            NamespaceSpec space{label, {}};
            // Gives 0 to 11 entries, so a namespace can be present and empty. With only 20
            // possible ids, repeats within a span and across archives are frequent.
            const int entries = static_cast<int>(random() % 12);
            for (int e = 0; e < entries; ++e)
                space.entries.push_back(
                    {static_cast<std::uint32_t>(random() % 20), random() % 4 == 0});
            // About one span in three keeps the order in which its ids were drawn, which is how
            // spans out of order arise.
            if (random() % 3 != 0)
                std::sort(space.entries.begin(), space.entries.end(),
                          [](const EntrySpec& x, const EntrySpec& y) { return x.id < y.id; });
            spec.namespaces.push_back(std::move(space));
        }
        specs.push_back(std::move(spec));
    }
    return specs;
}

TEST(ServedKeyTable, HoldsTheMergedListingsWinnersInOrder) {
    // The fixed seed makes a failure repeatable: the round number in the message leads back to the
    // same layers.
    std::mt19937 random(20270104);
    for (int round = 0; round < 200; ++round) {
        // Built once per round and read by both sides, so they see the same entry order even where
        // the sort left equal ids in an unspecified one.
        const LayeredContent content = build_layered(random_layers(random));
        Winners winners;
        ASSERT_TRUE(list_merged(content.archives, {}, winners));
        auto table = build_served_key_table(content.archives);
        ASSERT_TRUE(table) << platform::render_failure_report(table.error());
        ASSERT_EQ(table_lines(*table), winners.lines) << "round " << round;

        // Every row is found by its key, and ids between them are not.
        for (std::size_t row = 0; row < table->size(); ++row) {
            // Also shows that no key has two rows, since find() could return only one of them.
            EXPECT_EQ(table->find(table->key(row)), row);
            const std::size_t n = table->namespace_of(row);
            EXPECT_GE(row, table->namespaces()[n].first_row);
            EXPECT_LT(row, table->namespaces()[n].first_row + table->namespaces()[n].rows);
        }
        // Ids are drawn from 0 to 19, so 20 is never listed, and neither is the label eor/none;
        // both must miss.
        for (std::uint32_t id = 0; id < 21; ++id)
            for (const char* label : {"eor/cell", "eor/portal", "eor/text", "eor/none"}) {
                const bool listed = std::any_of(
                    winners.lines.begin(), winners.lines.end(), [&](const std::string& line) {
                        // The space after the id ends the match: without it, id 1 would also match
                        // a line for id 12.
                        return line.starts_with(fmt::format("{}:{} ", label, id));
                    });
                EXPECT_EQ(table->find(ns(label), id).has_value(), listed) << label << ":" << id;
            }
    }
}

TEST(ServedKeyTable, NamesTheWarningsOfTheListing) {
    // In 5, 2, 9 the id at position 1 is the first one below its predecessor; the 9 after it rises
    // again, and the span yields a single warning.
    const LayeredContent content =
        build_layered({{"a.qra", {{"eor/cell", {{5, false}, {2, false}, {9, false}}}}}});
    auto table = build_served_key_table(content.archives);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->warnings().size(), 1U);
    EXPECT_EQ(table->warnings()[0].kind, ServedKeysWarning::Kind::span_out_of_order);
    EXPECT_EQ(table->warnings()[0].namespace_, ns("eor/cell"));
    EXPECT_EQ(table->warnings()[0].index_position, 1U);
}

TEST(ServedKeyTable, ALabelNoNamespaceCanHaveIsNotServed) {
    const LayeredContent content = build_layered({{"a.qra", {{"eor/cell", {{5, false}}}}}});
    auto table = build_served_key_table(content.archives);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->find(dat::ResourceKey{"eor/cell", 5}), 0U);
    // Forty bytes exceed the 32 that a label may have, so the lookup has to answer with no row
    // instead of failing.
    EXPECT_FALSE(table->find(dat::ResourceKey{std::string(40, 'x'), 5}));
    EXPECT_FALSE(table->find(dat::ResourceKey{"eor/cell", 6}));
}

TEST(ServedKeyTable, EntriesThatShareStoredBytesShareAnIdentity) {
    const test_support::Bytes payload = test_support::bytes_of("shared bytes");
    // The sharing hangs on the explicit offset of entry 2, which has to match where the builder
    // puts the bytes of entry 1. If the builder's layout changes, this number must follow.
    auto reader = test_support::open_in_memory(test_support::QraBuilder{
        .namespaces = {{.label = "eor/text",
                        .entries = {{.file_id = 1, .data = payload},
                                    {.file_id = 2, .data = payload, .offset = 24},
                                    {.file_id = 3, .data = test_support::bytes_of("other")}}}}}
                                                   .build());
    ASSERT_TRUE(reader);
    const std::vector<MountedArchive> archives{
        {"a.qra", std::make_shared<const dat::QraReader>(std::move(*reader))}};
    auto table = build_served_key_table(archives);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 3U);
    EXPECT_EQ(table->payload(0), table->payload(1));
    EXPECT_NE(table->payload(0), table->payload(2));
}

} // namespace
} // namespace quellmar::content
