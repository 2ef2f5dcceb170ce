// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;

// Tests looking up files by namespace and id in a QRA archive built in memory, checking the
// answers and also which bytes were read to get them. lookup_archive describes the archive,
// open_archive turns it into a reader plus the state that logs its reads, and index_positions_read
// turns that log into index positions. The log is shared and keeps growing, so it is cleared after
// opening and again before a part of a test that counts reads. The later tests cover files,
// metadata, namespaces, and failures in a payload or in the index.
QraTestEntry entry(std::uint32_t id) {
    return {.file_id = id, .data = bytes_of(fmt::format("data-{}", id))};
}

// Index positions:
//   eor         0..1   ids 1, 2
//   eor/portal  2..8   ids 10, 20, ... 70
//   other       9      id 77, whose own namespace field says "eor"
//   single      10     id 5
//   twins       11..13 ids 4 (type 1), 4 (type 2), 9
//   void        none
QraBuilder lookup_archive() {
    // The entry sits in the span of "other" while its own field names "eor". A lookup under
    // "other" still finds it at position 9, so the span decides and not the field.
    QraTestEntry foreign = entry(77);
    foreign.namespace_field = "eor";
    // The twins share id 4 and differ in type id. A lookup takes no type, so the position probed
    // first decides: the span 11..13 has its middle at 12, which is the second twin.
    QraTestEntry first_twin = entry(4);
    first_twin.type_id = 1;
    QraTestEntry second_twin = entry(4);
    second_twin.type_id = 2;
    return {.namespaces = {
                {.label = "eor", .entries = {entry(1), entry(2)}},
                {.label = "eor/portal",
                 .entries = {entry(10), entry(20), entry(30), entry(40), entry(50), entry(60),
                             entry(70)}},
                {.label = "other", .entries = {foreign}},
                {.label = "single", .entries = {entry(5)}},
                {.label = "twins", .entries = {first_twin, second_twin, entry(9)}},
                {.label = "void"},
            }};
}

// The image keeps the entries and offsets that results are compared with; the state is shared with
// the source inside the reader. Because the state is reached through a pointer, a test can clear
// the log or cut the bytes even when its OpenedArchive is const.
struct OpenedArchive {
    test_support::QraImage image;
    std::shared_ptr<test_support::MemorySourceState> state;
    QraReader reader;
};

OpenedArchive open_archive(const QraBuilder& builder) {
    auto image = builder.image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    // A function that returns a value cannot use the ASSERT macros, so a failed opening throws,
    // which GoogleTest reports as a failure of the running test.
    if (!reader)
        throw std::runtime_error(reader.error().text());
    // Opening reads the header and the namespace metadata. Dropping those reads leaves a log of
    // only what the test itself causes.
    state->reads.clear();
    return {std::move(image), state, std::move(*reader)};
}

// The index positions read since the last clear; fails the test on any other kind of read.
std::vector<std::uint64_t> index_positions_read(const OpenedArchive& archive) {
    std::vector<std::uint64_t> positions;
    for (const test_support::SourceRead& read : archive.state->reads) {
        EXPECT_EQ(read.size, QraEntry::kSize);
        EXPECT_GE(read.offset, archive.image.index_position);
        // EXPECT does not stop the loop, so for an offset before the index this unsigned
        // subtraction wraps and a huge position is stored; the test has failed by then. Otherwise,
        // with entries of 60 bytes, a read 300 bytes into the index is position 5.
        const std::uint64_t relative = read.offset - archive.image.index_position;
        EXPECT_EQ(relative % QraEntry::kSize, 0u);
        positions.push_back(relative / QraEntry::kSize);
    }
    return positions;
}

struct LookupCase {
    const char* name;
    std::string namespace_;
    std::uint32_t file_id;
    // In the order probed, and counted from the start of the whole index rather than of the span.
    // found_at counts the same way, so it can index image.entries directly.
    std::vector<std::uint64_t> positions_read;
    std::optional<std::size_t> found_at; // empty: fails with `error`
    std::string error = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LookupCase.
void PrintTo(const LookupCase& c, std::ostream* out) {
    *out << c.name;
}

class ArchiveLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(ArchiveLookup, BisectsTheSpanReadingOneEntryPerStep) {
    const LookupCase& c = GetParam();
    const OpenedArchive archive = open_archive(lookup_archive());
    const auto found = archive.reader.find_entry_in_namespace(c.namespace_, c.file_id);
    // Compared before the outcome is looked at, so that lookups that fail have their probes
    // checked too.
    EXPECT_EQ(index_positions_read(archive), c.positions_read);
    if (c.found_at) {
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, archive.image.entries.at(*c.found_at));
    } else {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), c.error);
    }
}

// The expected probes are those of a bisection with inclusive bounds and a middle rounded down.
// For id 45 in positions 2..8, 5 holds 40, so 6..8 remain; 7 holds 60, so 6 remains; it holds 50
// and the lookup fails after {5, 7, 6}. In "eor", positions 0..1, id 0 probes position 0 and must
// stop there, as the upper bound cannot move below it. Error texts give the id as eight hex
// digits, so 80 appears as 00000050.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveLookup,
    testing::Values(
        LookupCase{"last_of_seven", "eor/portal", 70, {5, 7, 8}, 8},
        LookupCase{"middle_of_seven", "eor/portal", 40, {5}, 5},
        LookupCase{"first_of_seven", "eor/portal", 10, {5, 3, 2}, 2},
        LookupCase{"below_every_id_probes_down_to_span_start",
                   "eor/portal",
                   5,
                   {5, 3, 2},
                   std::nullopt,
                   "File ID 00000005 not found in provider"},
        LookupCase{"above_every_id_probes_up_to_span_end",
                   "eor/portal",
                   80,
                   {5, 7, 8},
                   std::nullopt,
                   "File ID 00000050 not found in provider"},
        LookupCase{"between_ids",
                   "eor/portal",
                   45,
                   {5, 7, 6},
                   std::nullopt,
                   "File ID 0000002D not found in provider"},
        LookupCase{"below_every_id_of_span_at_index_start",
                   "eor",
                   0,
                   {0},
                   std::nullopt,
                   "File ID 00000000 not found in provider"},
        LookupCase{"span_of_one_entry", "single", 5, {10}, 10},
        LookupCase{"span_of_one_entry_other_id",
                   "single",
                   6,
                   {10},
                   std::nullopt,
                   "File ID 00000006 not found in provider"},
        LookupCase{"adjacent_duplicates_give_the_one_probed_first", "twins", 4, {12}, 12},
        LookupCase{"entry_namespace_field_is_not_consulted", "other", 77, {9}, 9},
        LookupCase{
            "empty_span", "void", 1, {}, std::nullopt, "File ID 00000001 not found in provider"},
        LookupCase{"unknown_namespace",
                   "eor/port",
                   10,
                   {},
                   std::nullopt,
                   "File ID 0000000A not found in provider"},
        LookupCase{"invalid_label",
                   "",
                   10,
                   {},
                   std::nullopt,
                   "Invalid namespace: namespace label cannot be empty"}),
    test_support::CaseName());

TEST(ArchiveLookupCost, FindsEveryIdWithinLog2Reads) {
    QraBuilder builder{.namespaces = {{.label = "eor/portal"}}};
    // The 100 even ids from 2 to 200 make each odd id, and 0 below them, a miss, so the loop over
    // 0 to 201 covers hits, gaps and both ends of the span.
    for (std::uint32_t id = 2; id <= 200; id += 2)
        builder.namespaces[0].entries.push_back({.file_id = id});
    const OpenedArchive archive = open_archive(builder);
    for (std::uint32_t id = 0; id <= 201; ++id) {
        // Cleared for each id, so the bound below applies to one lookup and not to the sum.
        archive.state->reads.clear();
        const auto found = archive.reader.find_entry_in_namespace("eor/portal", id);
        EXPECT_EQ(found.has_value(), id % 2 == 0 && id > 0) << id;
        if (found) {
            EXPECT_EQ(found->file_id, id);
        }
        EXPECT_LE(archive.state->reads.size(), 7u) << id; // floor(log2(100)) + 1
    }
}

TEST(ArchiveSource, ServesFilesMetadataAndNamespaces) {
    const OpenedArchive archive = open_archive(lookup_archive());
    const QraReader& reader = archive.reader;

    const auto file = reader.get_file_by_key({"eor/portal", 30});
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(bytes_of(*file), bytes_of("data-30"));
    // The size 7 is the length of "data-30".
    EXPECT_EQ(reader.get_metadata_by_key({"eor/portal", 30}), (ResourceMetadata{30, 7, false}));
    EXPECT_TRUE(reader.exists_by_key({"eor/portal", 30}));
    EXPECT_FALSE(reader.exists_by_key({"eor/portal", 31}));
    EXPECT_FALSE(reader.get_metadata_by_key({"eor/portal", 31}));

    // The lookups above read index entries, so the log has to be emptied before it can show that
    // has_namespace reads nothing.
    archive.state->reads.clear();
    EXPECT_TRUE(reader.has_namespace("eor"));
    EXPECT_TRUE(reader.has_namespace("void"));
    EXPECT_FALSE(reader.has_namespace("eor/port"));
    EXPECT_FALSE(reader.has_namespace("EOR"));
    EXPECT_TRUE(archive.state->reads.empty()); // namespaces are answered from memory
}

TEST(ArchiveSource, AnInvalidLabelIsAnErrorOnlyForFileReads) {
    const OpenedArchive archive = open_archive(lookup_archive());
    // The explicit length keeps the zero byte and the x in the label. Built from the literal
    // alone, the view would end at the zero byte and become "eor", a valid label.
    const ResourceKey key{std::string_view("eor\0x", 5), 10};
    const auto file = archive.reader.get_file_by_key(key);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), DatErrorKind::InvalidNamespace);
    // These queries answer a bad label as they answer an absent file, with nothing or false.
    EXPECT_FALSE(archive.reader.get_metadata_by_key(key));
    EXPECT_FALSE(archive.reader.exists_by_key(key));
    EXPECT_FALSE(archive.reader.has_namespace(""));
    EXPECT_FALSE(archive.reader.has_namespace(std::string(33, 'a')));
}

TEST(ArchiveSource, AnArchiveWithoutNamespacesHoldsNothing) {
    const OpenedArchive archive = open_archive(QraBuilder{});
    const auto file = archive.reader.get_file_by_key({"eor/portal", 0x0E000007});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "File ID 0E000007 not found in provider");
    EXPECT_FALSE(archive.reader.has_namespace("eor/portal"));
}

TEST(ArchiveSource, MetadataNeverReadsThePayloadAndAFailedReadLeavesTheReaderUsable) {
    QraTestEntry broken = entry(7);
    // The payload is 16 bytes of plain text marked as compressed, while the entry gives a size of
    // 100. Metadata that reports 100 has therefore taken it from the index entry.
    broken.payload = bytes_of("not a zstd frame");
    broken.flags = QraEntry::kCompressed;
    broken.size = 100;
    const OpenedArchive archive =
        open_archive({.namespaces = {{.label = "eor/portal", .entries = {broken, entry(8)}}}});

    EXPECT_EQ(archive.reader.get_metadata_by_key({"eor/portal", 7}),
              (ResourceMetadata{7, 100, false}));
    EXPECT_TRUE(archive.reader.exists_by_key({"eor/portal", 7}));
    // Called for the checks inside it; the positions are not needed. It covers both queries above,
    // since open_archive cleared the log.
    index_positions_read(archive); // only index entries were read

    const auto failed = archive.reader.get_file_by_key({"eor/portal", 7});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Failed to recover compressed file 00000007");

    const auto file = archive.reader.get_file_by_key({"eor/portal", 8});
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(bytes_of(*file), bytes_of("data-8"));
}

TEST(ArchiveSource, AnIndexTruncatedAfterOpeningIsAnIoError) {
    const OpenedArchive archive = open_archive(lookup_archive());
    // The spans were loaded when the archive opened, so the lookup still knows where to read. What
    // fails is the first read of an index entry, now past the end of the bytes.
    archive.state->bytes.resize(archive.image.index_position);

    const auto file = archive.reader.get_file_by_key({"eor/portal", 30});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "IO error: failed to fill whole buffer");
    EXPECT_FALSE(archive.reader.get_metadata_by_key({"eor/portal", 30}));
    EXPECT_FALSE(archive.reader.exists_by_key({"eor/portal", 30}));
}

} // namespace
} // namespace quellmar::dat
