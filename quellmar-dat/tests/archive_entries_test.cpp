// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;

// The payload text depends only on the id, so a test can rebuild the stored content without
// keeping it: entry(2, true) holds the bytes of "data-2", to be stored compressed.
QraTestEntry entry(std::uint32_t id, bool compressed = false) {
    return {.file_id = id, .data = bytes_of(fmt::format("data-{}", id)), .compressed = compressed};
}

// Index positions: "a" 0..6 (ids 1..7), "b" none, "c" 7..9 (ids 30, 20, 10: out of order).
QraBuilder enumerated_archive() {
    // The counts here are built into the expectations below: seven entries in "a" give the 420
    // index bytes that the block cases split up, and the empty "b" lets "c" still begin at
    // position 7. Adding or removing an entry shifts those numbers.
    return {.namespaces = {
                {.label = "a",
                 .entries = {entry(1), entry(2, true), entry(3), entry(4), entry(5, true), entry(6),
                             entry(7)}},
                {.label = "b"},
                {.label = "c", .entries = {entry(30), entry(20), entry(10)}},
            }};
}

// What a test needs after opening: the image supplies expected entries and offsets, while the
// state is shared with the source that the reader now owns, so a test can inspect its reads or
// change its bytes.
struct OpenedArchive {
    test_support::QraImage image;
    std::shared_ptr<test_support::MemorySourceState> state;
    QraReader reader;
};

OpenedArchive open_archive(const QraBuilder& builder) {
    auto image = builder.image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    // A gtest ASSERT needs a function returning void, so a failed open is reported by throwing,
    // which gtest counts as a failure of the running test.
    if (!reader)
        throw std::runtime_error(reader.error().text());
    // Drops whatever was logged while opening, so that the read checks see only what the test
    // itself causes.
    state->reads.clear();
    return {std::move(image), state, std::move(*reader)};
}

struct Enumerated {
    std::vector<std::uint32_t> positions;
    std::vector<QraEntry> entries;
    std::optional<DatError> error;
};

// Drains the enumerator. Entries collected before a failure are kept next to the error, so a test
// can check how far the enumeration got.
Enumerated enumerate(QraSpanEntries& entries) {
    Enumerated out;
    while (true) {
        auto more = entries.advance();
        // advance() has three outcomes: an error, false at the end, or true when position() and
        // entry() describe a new entry. Those two are therefore read only after both checks.
        if (!more) {
            out.error = more.error();
            return out;
        }
        if (!*more)
            return out;
        out.positions.push_back(entries.position());
        out.entries.push_back(entries.entry());
    }
}

struct BlockCase {
    const char* name;
    // The size asked for, not the size read: blocks hold whole 60-byte entries and at least one.
    // Asking for 239 bytes gives reads of 180, and asking for 1 gives reads of 60.
    std::size_t block_bytes;
    std::vector<test_support::SourceRead> reads; // of span "a" (index positions 0..6)
};

class SpanEntries : public testing::TestWithParam<BlockCase> {};

TEST_P(SpanEntries, YieldEveryEntryInIndexOrderReadingOneBlockPerRead) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    QraSpanEntries entries(archive.reader, archive.reader.namespace_spans().at(0),
                           GetParam().block_bytes);
    const Enumerated got = enumerate(entries);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.positions, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    // The image lists the entries of all namespaces in index order, so its first seven are those
    // of "a".
    EXPECT_EQ(got.entries, std::vector<QraEntry>(archive.image.entries.begin(),
                                                 archive.image.entries.begin() + 7));
    std::vector<test_support::SourceRead> expected;
    // The source logs absolute offsets, so each expected read is moved by the start of the index.
    // With an index at 1000, {60, 60} becomes {1060, 60}.
    for (const auto& read : GetParam().reads)
        expected.push_back({archive.image.index_position + read.offset, read.size});
    // Comparing the whole log fixes the order, size and number of reads, so a repeated or extra
    // read fails too.
    EXPECT_EQ(archive.state->reads, expected);
    // Past the end it stays at the end and reads nothing more.
    EXPECT_EQ(entries.advance(), false);
    EXPECT_EQ(archive.state->reads.size(), expected.size());
}

// Offsets here are relative to the index.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SpanEntries,
    testing::Values(
        BlockCase{"one_entry_per_block",
                  60,
                  {{0, 60}, {60, 60}, {120, 60}, {180, 60}, {240, 60}, {300, 60}, {360, 60}}},
        BlockCase{"less_than_one_entry_is_one_entry",
                  1,
                  {{0, 60}, {60, 60}, {120, 60}, {180, 60}, {240, 60}, {300, 60}, {360, 60}}},
        BlockCase{"three_entries_last_block_short", 3 * 60 + 59, {{0, 180}, {180, 180}, {360, 60}}},
        BlockCase{"block_of_exactly_the_span", 7 * 60, {{0, 420}}},
        BlockCase{
            "default_block_larger_than_the_span", QraSpanEntries::kDefaultBlockBytes, {{0, 420}}}),
    test_support::CaseName());

TEST(SpanEntriesEdges, EmptySpanYieldsNothingWithoutReading) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    // Span 1 is "b", which has no entries.
    QraSpanEntries entries(archive.reader, archive.reader.namespace_spans().at(1));
    const Enumerated got = enumerate(entries);
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.entries.empty());
    EXPECT_TRUE(archive.state->reads.empty());
}

TEST(SpanEntriesEdges, LaterSpanStartsAtItsOwnPositionAndKeepsStoredOrder) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    QraSpanEntries entries(archive.reader, archive.reader.namespace_spans().at(2));
    const Enumerated got = enumerate(entries);
    // Positions count through the whole index rather than restarting in each span, so "c" follows
    // the seven entries of "a".
    EXPECT_EQ(got.positions, (std::vector<std::uint32_t>{7, 8, 9}));
    std::vector<std::uint32_t> ids;
    for (const QraEntry& e : got.entries)
        ids.push_back(e.file_id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{30, 20, 10}));
}

TEST(SpanEntriesEdges, IndexThatCannotBeReadAnyMoreIsAnError) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    // The file shrinks after opening: the first block of two entries is still there.
    archive.state->bytes.resize(archive.image.index_position + 2 * QraEntry::kSize + 10);
    // After the cut 130 index bytes remain. The first block needs bytes 0 to 119 and succeeds; the
    // second needs 120 to 239 but finds only 10 of them.
    QraSpanEntries entries(archive.reader, archive.reader.namespace_spans().at(0), 2 * 60);
    const Enumerated got = enumerate(entries);
    // Both entries of the complete block come out before the error from the next one is reported.
    EXPECT_EQ(got.positions, (std::vector<std::uint32_t>{0, 1}));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text(), "IO error: failed to fill whole buffer");
}

TEST(ArchiveIndexAccess, LocateGivesThePositionOfTheEntryThatFindReturns) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    const auto found = archive.reader.locate_entry_in_namespace("a", 5);
    ASSERT_TRUE(found);
    // Ids in "a" start at 1 and positions at 0, so id 5 sits at position 4.
    EXPECT_EQ(found->position, 4u);
    EXPECT_EQ(found->entry, archive.image.entries.at(4));
    EXPECT_EQ(archive.reader.locate_entry_in_namespace("a", 8).error().text(),
              "File ID 00000008 not found in provider");
}

TEST(ArchiveIndexAccess, PayloadIsTheStoredBytesOfACompressedEntry) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    const QraEntry& compressed = archive.image.entries.at(1);
    const auto payload = archive.reader.read_entry_payload(compressed);
    ASSERT_TRUE(payload);
    // The expected value is compressed again from the plain text, so a reader that expanded the
    // payload would return "data-2" itself and fail here.
    EXPECT_EQ(test_support::bytes_of(*payload), test_support::zstd_compress(bytes_of("data-2")));
    QraEntry beyond = compressed;
    // An offset equal to the file length leaves no bytes to read, so the smallest non-empty
    // payload already runs past the end. It is also why the expected message prints this offset a
    // second time as file_len.
    beyond.offset = archive.image.bytes.size();
    EXPECT_EQ(archive.reader.read_entry_payload(beyond).error().text(),
              fmt::format("Corruption detected: Entry range out of bounds for 0x00000002: offset "
                          "{} + comp_size {} > file_len {}",
                          beyond.offset, beyond.comp_size, beyond.offset));
}

TEST(ArchiveIndexAccess, IndexReadsOutsideTheIndexAreRefused) {
    const OpenedArchive archive = open_archive(enumerated_archive());
    std::vector<std::uint8_t> two(2 * QraEntry::kSize);
    // The buffer size sets how many entries are read. The index holds ten, so two from position 8
    // are exactly the last ones, 8 and 9.
    EXPECT_TRUE(archive.reader.read_index_entries(8, two));
    // Starting one later would need position 10, which does not exist, although position 9 itself
    // is valid.
    EXPECT_EQ(archive.reader.read_index_entries(9, two).error().text(),
              "Corruption detected: QRA index read of 120 bytes at position 9 lies outside the "
              "index");
    // 61 bytes is not a whole number of entries. Position 0 has plenty of index after it, so only
    // the buffer size can cause this refusal.
    std::vector<std::uint8_t> partial(QraEntry::kSize + 1);
    EXPECT_FALSE(archive.reader.read_index_entries(0, partial));
}

} // namespace
} // namespace quellmar::dat
