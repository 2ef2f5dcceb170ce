// SPDX-License-Identifier: MIT
// The namespace metadata block is read and checked a piece at a time: a damaged record fails
// after at most one piece has been read, however large a block the header claims.
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/page_cache.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "read/namespace_metadata.hpp"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::QraBuilder;
using test_support::SourceRead;

constexpr std::uint64_t kHeaderSize = QraHeader::kSize;
constexpr std::uint64_t kRecordSize = QraNamespaceIndexEntry::kSize;

// `count` namespaces "ns/0000", "ns/0001", ..., the odd ones with one entry each.
QraBuilder many_namespaces(std::uint32_t count) {
    QraBuilder archive;
    for (std::uint32_t i = 0; i < count; ++i) {
        archive.namespaces.push_back({.label = fmt::format("ns/{:04}", i)});
        if (i % 2 == 1)
            archive.namespaces.back().entries.push_back({.file_id = 1});
    }
    return archive;
}

// 5,000 namespaces: a block of 200,004 bytes, four pieces. The record at index 1,638 begins
// 12 bytes before the end of the first piece.
constexpr std::uint32_t kManyNamespaces = 5000;
constexpr std::uint32_t kStraddlingRecord = 1638;
static_assert(4 + kStraddlingRecord * kRecordSize < kMetadataPiece &&
              4 + (kStraddlingRecord + 1) * kRecordSize > kMetadataPiece);

void expect_many_namespaces(const QraReader& reader) {
    const auto& spans = reader.namespace_spans();
    ASSERT_EQ(spans.size(), kManyNamespaces);
    for (std::uint32_t i = 0; i < kManyNamespaces; ++i) {
        EXPECT_EQ(spans[i].namespace_.as_str(), fmt::format("ns/{:04}", i)) << i;
        EXPECT_EQ(spans[i].start_index, i / 2) << i;
        EXPECT_EQ(spans[i].entry_count, i % 2) << i;
    }
}

// The reads of the header and of the first `pieces` pieces of the metadata block.
std::vector<SourceRead> header_and_pieces(const test_support::QraImage& image, std::size_t pieces) {
    std::vector<SourceRead> reads{{0, kHeaderSize}};
    std::uint64_t left = image.header.metadata_size;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::size_t size = std::min<std::uint64_t>(left, kMetadataPiece);
        reads.push_back({image.metadata_offset + piece * kMetadataPiece, size});
        left -= size;
    }
    return reads;
}

TEST(NamespaceMetadataPieces, AValidBlockOfSeveralPiecesOpensWithEveryNamespace) {
    const auto image = many_namespaces(kManyNamespaces).image();
    ASSERT_EQ(image.header.metadata_size, 4 + kManyNamespaces * kRecordSize);
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader) << reader.error().text();

    expect_many_namespaces(*reader);
    EXPECT_EQ(state->reads, header_and_pieces(image, 4));
    // The spans are all that is kept of the block, and they take no more room than they need.
    EXPECT_EQ(reader->namespace_spans().capacity(), kManyNamespaces);
}

struct DamagedRecordCase {
    const char* name;
    std::uint32_t record;                    // the damaged one
    std::function<void(QraBuilder&)> damage; // applied to the 5,000 namespaces
    std::string error;                       // the DatError text
    std::size_t pieces_read;                 // up to the damaged record's last byte
};

void PrintTo(const DamagedRecordCase& c, std::ostream* out) {
    *out << c.name;
}

class NamespaceMetadataDamage : public testing::TestWithParam<DamagedRecordCase> {};

TEST_P(NamespaceMetadataDamage, FailsWithoutReadingPastThePieceThatHoldsTheRecord) {
    const DamagedRecordCase& c = GetParam();
    QraBuilder archive = many_namespaces(kManyNamespaces);
    c.damage(archive);
    const auto image = archive.image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), c.error);
    EXPECT_EQ(state->reads, header_and_pieces(image, c.pieces_read));
    EXPECT_LE(4 + (c.record + 1) * kRecordSize, c.pieces_read * kMetadataPiece);
    EXPECT_GT(4 + (c.record + 1) * kRecordSize, (c.pieces_read - 1) * kMetadataPiece);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceMetadataDamage,
    testing::Values(
        DamagedRecordCase{.name = "empty_label_in_the_first_record",
                          .record = 0,
                          .damage = [](QraBuilder& a) { a.namespaces[0].label.clear(); },
                          .error = "Invalid namespace: namespace label cannot be empty",
                          .pieces_read = 1},
        DamagedRecordCase{.name = "repeated_label_in_the_record_across_the_first_boundary",
                          .record = kStraddlingRecord,
                          .damage =
                              [](QraBuilder& a) {
                                  a.namespaces[kStraddlingRecord].label =
                                      a.namespaces[kStraddlingRecord - 1].label;
                              },
                          .error = "Corruption detected: QRA namespace metadata is not strictly "
                                   "sorted",
                          .pieces_read = 2},
        DamagedRecordCase{.name = "gap_before_a_record_of_the_last_piece",
                          .record = 4990,
                          .damage = [](QraBuilder& a) { a.namespaces[4990].start_index = 2496; },
                          .error = "Corruption detected: QRA namespace metadata is not "
                                   "contiguous: expected start 2495, found 2496",
                          .pieces_read = 4}),
    test_support::CaseName());

// A counter of this process from /proc/self/`file`, such as "rchar" of io or "VmPeak" of
// status (in kB).
std::uint64_t process_counter(const char* file, const std::string& name) {
    std::ifstream in(std::string("/proc/self/") + file);
    std::string field;
    std::uint64_t value = 0;
    while (in >> field) {
        if (field == name + ":" && in >> value)
            return value;
    }
    ADD_FAILURE() << "no " << name << " in /proc/self/" << file;
    return 0;
}

enum class Opener { reader, queue, queue_from_disk };

struct OpenerCase {
    const char* name;
    Opener opener;
    // How many times opening reads the header and the metadata: the queue first tries with
    // what is in memory, then waits for the rest.
    std::uint64_t tries;
};

void PrintTo(const OpenerCase& c, std::ostream* out) {
    *out << c.name;
}

DatResult<QraReader> open_with(Opener opener, const std::filesystem::path& path) {
    if (opener == Opener::reader)
        return QraReader::open(path);
    if (opener == Opener::queue_from_disk)
        static_cast<void>(test_support::evict_from_page_cache(path));
    const std::vector<std::string> paths{path.native()};
    QraOpenQueue queue(paths);
    return std::move(*queue.next());
}

class NamespaceMetadataFromFile : public testing::TestWithParam<OpenerCase> {};

// A sparse file whose header claims a 256 MiB metadata block, with a record count that fits
// it exactly, and whose records are all zeros: its first label is empty.
TEST_P(NamespaceMetadataFromFile, AClaimedBlockOfHundredsOfMegabytesFailsAtItsFirstRecord) {
    constexpr std::uint32_t kCount = 6'710'886;
    constexpr std::uint32_t kClaimed = 4 + kCount * kRecordSize;
    Bytes start = QraBuilder{
        .header = {.index_offset = kHeaderSize + kClaimed, .metadata_size = kClaimed},
        .metadata_block =
            Bytes{}}.build();
    start.resize(kHeaderSize);
    for (int shift = 0; shift < 32; shift += 8)
        start.push_back(static_cast<std::uint8_t>(kCount >> shift));
    test_support::TempDir dir;
    const auto path = dir.write("sparse.qra", start);
    std::filesystem::resize_file(path, kHeaderSize + kClaimed);

    // The bytes read are counted right around the opening: of the counters' own reads, only
    // one read of /proc/self/io falls inside.
    const std::uint64_t peak_before = process_counter("status", "VmPeak");
    const std::uint64_t read_before = process_counter("io", "rchar");
    const auto reader = open_with(GetParam().opener, path);
    const std::uint64_t bytes_read = process_counter("io", "rchar") - read_before;
    const std::uint64_t peak_growth_kb = process_counter("status", "VmPeak") - peak_before;

    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), "Invalid namespace: namespace label cannot be empty");
    constexpr std::uint64_t kCounterRead = 1024;
    EXPECT_LE(bytes_read, GetParam().tries * (kHeaderSize + kMetadataPiece) + kCounterRead);
    // Nothing is allocated for the records claimed: the spans' room grows as records pass.
    EXPECT_LT(peak_growth_kb, 64u << 10);
}

TEST_P(NamespaceMetadataFromFile, AValidBlockOfSeveralPiecesOpensWithEveryNamespace) {
    test_support::TempDir dir;
    const auto path = dir.write("many.qra", many_namespaces(kManyNamespaces).build());
    const auto reader = open_with(GetParam().opener, path);
    ASSERT_TRUE(reader) << reader.error().text();
    expect_many_namespaces(*reader);
}

INSTANTIATE_TEST_SUITE_P(
    Openers, NamespaceMetadataFromFile,
    testing::Values(OpenerCase{.name = "reader", .opener = Opener::reader, .tries = 1},
                    OpenerCase{.name = "queue", .opener = Opener::queue, .tries = 2},
                    OpenerCase{
                        .name = "queue_from_disk", .opener = Opener::queue_from_disk, .tries = 2}),
    test_support::CaseName());

// More archives than the queue keeps in flight, none in memory, each with a block of two
// pieces: an archive may be tried once for its header, once more for its first piece, and
// finished by reading the second; each comes out whole.
TEST(NamespaceMetadataInTheQueue, ArchivesOfSeveralPiecesComeOutWholeFromDisk) {
    constexpr std::uint32_t kNamespaces = 1700; // a block of 68,004 bytes
    const Bytes bytes = many_namespaces(kNamespaces).build();
    test_support::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 140; ++i) {
        paths.push_back(dir.write(fmt::format("a{:03}.qra", i), bytes).native());
        static_cast<void>(test_support::evict_from_page_cache(paths.back()));
    }
    QraOpenQueue queue(paths);
    std::size_t opened = 0;
    while (auto reader = queue.next()) {
        ASSERT_TRUE(*reader) << opened << ": " << reader->error().text();
        const auto& spans = (*reader)->namespace_spans();
        ASSERT_EQ(spans.size(), kNamespaces) << opened;
        EXPECT_EQ(spans.back().namespace_.as_str(), "ns/1699") << opened;
        EXPECT_EQ(spans.back().start_index, 849u) << opened;
        ++opened;
    }
    EXPECT_EQ(opened, paths.size());
}

} // namespace
} // namespace quellmar::dat
