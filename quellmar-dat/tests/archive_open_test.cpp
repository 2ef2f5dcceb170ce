// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/page_cache.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;

// Tests opening a QRA archive: which headers and namespace metadata are accepted, the exact error
// text for the rest, and how little is read to decide. Small helpers build archive descriptions,
// and each OpenCase pairs one with its expected outcome. One parameterised test opens that archive
// from memory, from disk and through QraOpenQueue, and passes the results to expect_outcome, so
// the ways of opening must agree. The cost tests then look at the reads and length queries made.
// The constant lets cases put the end of the index exactly at, or just past, the largest 64-bit
// offset.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// `count` entries with ids 1, 2, ... and no payload bytes.
std::vector<QraTestEntry> empty_entries(std::uint32_t count) {
    std::vector<QraTestEntry> entries;
    for (std::uint32_t id = 1; id <= count; ++id)
        entries.push_back({.file_id = id});
    return entries;
}

// Without payloads, only the header, the metadata and the index add to the offsets, which keeps
// the numbers in the cases easy to work out.
QraTestNamespace empty_entries(std::string label, std::uint32_t count) {
    return {.label = std::move(label), .entries = empty_entries(count)};
}

// With empty payloads the layout is: header 24 | metadata 4 + 40 | index 60 per entry.
// Three entries: metadata at 24, index at 68, file length 248.
QraBuilder three_entries() {
    // Cases built on this move one number at a time. The index ends at 68 + 3 * 60 = 248, so a
    // file of 248 bytes passes and one of 247 fails. The metadata starts at the index offset minus
    // the metadata size: 68 - 44 = 24 is just past the header, 68 - 68 = 0 falls inside it, and 68
    // - 69 would go below zero.
    return {.namespaces = {empty_entries("eor/portal", 3)}};
}

// Takes the archive by value, so the change applies to a copy, and returns it, so the call fits
// inside the case table. A nested field such as namespaces[0].start_index can be changed this way
// without spelling out the whole archive again.
QraBuilder with(QraBuilder archive, auto change) {
    change(archive);
    return archive;
}

// Makes a metadata block of a record count, low byte first, and zero bytes. The case with
// 107374183 records needs 4 + 107374183 * 40 = 4294967324 bytes, which in 32 bits wraps to 28,
// exactly the 4 + 24 bytes supplied. Only a size computed in more than 32 bits shows the mismatch.
Bytes le32_then_zeros(std::uint32_t value, std::size_t zeros) {
    Bytes bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    bytes.resize(4 + zeros);
    return bytes;
}

struct OpenCase {
    const char* name;
    std::optional<QraBuilder> archive; // empty: the path does not exist
    // Empty: the archive opens and lists `namespaces`. Otherwise the DatError text, in which
    // "{path}" stands for the path opened.
    std::optional<std::string> error;
    // When this is empty and there is no error either, the archive has to open and list nothing,
    // as with an index offset of 24 and no metadata.
    std::vector<std::string> namespaces = {};
};

// Lets GoogleTest show a failing case by its name instead of dumping the contents of the struct.
void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

std::string corruption(const std::string& text) {
    return "Corruption detected: " + text;
}

// Shared by the different ways of opening. An ASSERT in here returns from this function only, so
// the calling test goes on to the next way and reports that as well.
void expect_outcome(const DatResult<QraReader>& reader, const OpenCase& c,
                    const std::filesystem::path& path) {
    if (!c.error) {
        ASSERT_TRUE(reader) << reader.error().text();
        std::vector<std::string> labels;
        for (const NamespaceSpan& span : reader->namespace_spans())
            labels.emplace_back(span.namespace_.as_str());
        // The order counts too: the labels have to come out as the metadata lists them, which for
        // a valid archive is strictly ascending.
        EXPECT_EQ(labels, c.namespaces);
        return;
    }
    ASSERT_FALSE(reader);
    std::string expected = *c.error;
    // The temporary directory is known only when the test runs, so the case holds a placeholder,
    // six characters long, that is replaced by the path in its display form.
    if (auto at = expected.find("{path}"); at != std::string::npos)
        expected.replace(at, 6, platform::display_path(path));
    EXPECT_EQ(reader.error().text(), expected);
}

class ArchiveOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(ArchiveOpen, ValidatesHeaderAndNamespaceMetadata) {
    const OpenCase& c = GetParam();
    test_support::TempDir dir;
    std::filesystem::path path = dir.path() / "archive.qra";
    // A case without an archive has no bytes to serve from memory, so it is opened by path only
    // and expects the system's error.
    if (c.archive) {
        const Bytes bytes = c.archive->build();
        path = dir.write("archive.qra", bytes);

        auto [source, state] = test_support::memory_source(bytes);
        const auto from_memory = QraReader::from_source(std::move(source));
        expect_outcome(from_memory, c, path);
        // The reader owns the source, so the source has to be gone after a failed opening and
        // still held after a successful one. from_memory must be alive at this point for the
        // second half to hold.
        EXPECT_EQ(state->released, !from_memory.has_value());
        // These are upper bounds because an archive can be refused before its metadata is reached.
        // The two reads allowed are one for the header and one for the metadata.
        EXPECT_LE(state->length_queries, 1u);
        EXPECT_LE(state->reads.size(), 2u);
    }
    expect_outcome(QraReader::open(path), c, path);

    // Opening in a queue gives the same outcome, whether the file's pages are in memory or not.
    const std::vector<std::string> paths{path.native()};
    for (const bool evicted : {false, true}) {
        // The second pass is left out when the pages cannot be dropped, as it would only repeat
        // the first. A missing file has nothing to evict, so for it both passes run.
        if (evicted && c.archive && !test_support::evict_from_page_cache(path))
            continue;
        QraOpenQueue queue(paths);
        auto opened = queue.next();
        // There are two layers here: next gives a result even for a path that could not be opened,
        // and gives nothing once the paths are used up. The error, if one is expected, is inside
        // the result.
        ASSERT_TRUE(opened);
        expect_outcome(*opened, c, path);
        EXPECT_FALSE(queue.next());
    }
}

// Many cases come in pairs around a limit. 71582788 entries of 60 bytes take 4294967280 bytes,
// which fits in 32 bits, so the file size check refuses them instead, at 24 + 4294967280 =
// 4294967304; one more entry gives 4294967340 and the overflow error. An index of 60 bytes at
// kMaxU64 - 60 ends exactly at the 64-bit limit, and one byte further is past it. A span starting
// at 5 with 0xFFFFFFFA entries ends at 4294967295, the last 32-bit value, so only the entry count
// check refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveOpen,
    testing::Values(
        OpenCase{.name = "valid_archive_lists_its_namespaces_including_an_empty_one",
                 .archive = QraBuilder{.namespaces = {empty_entries("eor", 2),
                                                      empty_entries("eor/portal", 3),
                                                      empty_entries("eos", 0)}},
                 .error = std::nullopt,
                 .namespaces = {"eor", "eor/portal", "eos"}},
        OpenCase{.name = "file_shorter_than_header",
                 .archive = QraBuilder{.file_size = 23},
                 .error = "IO error: failed to fill whole buffer"},
        OpenCase{.name = "magic_with_nonzero_fourth_byte",
                 .archive = QraBuilder{.header = {.magic = {{'Q', 'R', 'A', 0x01}}}},
                 .error = "Invalid magic for format: QRA"},
        OpenCase{.name = "version_1",
                 .archive = QraBuilder{.header = {.version = 1}},
                 .error = "Unsupported version: 1"},
        OpenCase{.name = "version_3",
                 .archive = QraBuilder{.header = {.version = 3}},
                 .error = "Unsupported version: 3"},
        OpenCase{.name = "entry_count_at_index_size_limit_reaches_file_size_check",
                 .archive = QraBuilder{.header = {.entry_count = 71582788}},
                 .error = corruption("QRA index extends beyond file size (4294967304 > 24)")},
        OpenCase{.name = "entry_count_past_index_size_limit",
                 .archive = QraBuilder{.header = {.entry_count = 71582789}},
                 .error = corruption("QRA index size overflow")},
        OpenCase{
            .name = "index_end_at_u64_limit_reaches_file_size_check",
            .archive = QraBuilder{.header = {.entry_count = 1, .index_offset = kMaxU64 - 60}},
            .error = corruption("QRA index extends beyond file size (18446744073709551615 > 24)")},
        OpenCase{.name = "index_end_past_u64_limit",
                 .archive = QraBuilder{.header = {.entry_count = 1, .index_offset = kMaxU64 - 59}},
                 .error = corruption("QRA index range overflow")},
        OpenCase{.name = "index_ends_at_file_end",
                 .archive = with(three_entries(), [](QraBuilder& a) { a.file_size = 248; }),
                 .error = std::nullopt,
                 .namespaces = {"eor/portal"}},
        OpenCase{.name = "bytes_after_index_are_ignored",
                 .archive = with(three_entries(), [](QraBuilder& a) { a.file_size = 300; }),
                 .error = std::nullopt,
                 .namespaces = {"eor/portal"}},
        OpenCase{.name = "index_ends_one_byte_past_file_end",
                 .archive = with(three_entries(), [](QraBuilder& a) { a.file_size = 247; }),
                 .error = corruption("QRA index extends beyond file size (248 > 247)")},
        OpenCase{
            .name = "metadata_size_equal_to_index_offset",
            .archive = with(three_entries(), [](QraBuilder& a) { a.header.metadata_size = 68; }),
            .error = corruption("QRA metadata offset 0 is within header area")},
        OpenCase{
            .name = "metadata_size_above_index_offset",
            .archive = with(three_entries(), [](QraBuilder& a) { a.header.metadata_size = 69; }),
            .error = corruption("QRA metadata offset underflow")},
        OpenCase{.name = "index_offset_24_without_metadata",
                 .archive = QraBuilder{.header = {.index_offset = 24}},
                 .error = std::nullopt},
        OpenCase{.name = "index_offset_23_without_metadata",
                 .archive = QraBuilder{.header = {.index_offset = 23}},
                 .error = corruption("QRA metadata offset 23 is within header area")},
        OpenCase{
            .name = "entries_without_metadata",
            .archive = with(three_entries(), [](QraBuilder& a) { a.metadata_block = Bytes{}; }),
            .error = corruption("QRA v2 archives with entries must include namespace metadata")},
        OpenCase{.name = "metadata_of_1_byte",
                 .archive = QraBuilder{.metadata_block = Bytes(1, 0)},
                 .error = "Binary read error: failed to fill whole buffer"},
        OpenCase{.name = "metadata_of_2_bytes",
                 .archive = QraBuilder{.metadata_block = Bytes(2, 0)},
                 .error = "Binary read error: failed to fill whole buffer"},
        OpenCase{.name = "metadata_of_3_bytes",
                 .archive = QraBuilder{.metadata_block = Bytes(3, 0)},
                 .error = "Binary read error: failed to fill whole buffer"},
        OpenCase{.name = "metadata_with_zero_records_and_no_entries",
                 .archive = QraBuilder{.metadata_count = 0},
                 .error = std::nullopt},
        OpenCase{
            .name = "metadata_with_zero_records_but_entries",
            .archive = QraBuilder{.namespaces = {empty_entries("eor/portal", 5)},
                                  .metadata_block = Bytes(4, 0)},
            .error = corruption("QRA namespace metadata covered 0 entries but header declares 5")},
        OpenCase{.name = "record_count_whose_size_exceeds_32_bits",
                 .archive = QraBuilder{.metadata_block = le32_then_zeros(107374183, 24)},
                 .error = corruption("QRA metadata size mismatch: header says 28, metadata "
                                     "contents require 4294967324")},
        OpenCase{.name = "record_count_above_records_present",
                 .archive = with(three_entries(), [](QraBuilder& a) { a.metadata_count = 2; }),
                 .error = corruption(
                     "QRA metadata size mismatch: header says 44, metadata contents require 84")},
        OpenCase{.name = "empty_namespace_field",
                 .archive = QraBuilder{.namespaces = {empty_entries("", 1)}},
                 .error = "Invalid namespace: namespace label cannot be empty"},
        OpenCase{
            .name = "duplicate_labels",
            .archive = QraBuilder{.namespaces = {empty_entries("eor", 1), empty_entries("eor", 1)}},
            .error = corruption("QRA namespace metadata is not strictly sorted")},
        OpenCase{.name = "descending_labels",
                 .archive = QraBuilder{.namespaces = {empty_entries("eor/portal", 1),
                                                      empty_entries("eor", 1)}},
                 .error = corruption("QRA namespace metadata is not strictly sorted")},
        OpenCase{.name = "first_span_not_at_zero",
                 .archive = with(three_entries(),
                                 [](QraBuilder& a) { a.namespaces[0].start_index = 1; }),
                 .error = corruption(
                     "QRA namespace metadata is not contiguous: expected start 0, found 1")},
        OpenCase{.name = "gap_between_spans",
                 .archive = QraBuilder{.namespaces = {empty_entries("a", 2),
                                                      {.label = "b",
                                                       .entries = {{.file_id = 1}},
                                                       .start_index = 3}}},
                 .error = corruption(
                     "QRA namespace metadata is not contiguous: expected start 2, found 3")},
        OpenCase{.name = "span_end_past_u32_limit",
                 .archive = QraBuilder{.namespaces = {empty_entries("a", 5),
                                                      {.label = "b", .entry_count = 0xFFFFFFFF}}},
                 .error = corruption("QRA namespace span overflow")},
        OpenCase{
            .name = "span_end_at_u32_limit_reaches_entry_count_check",
            .archive = QraBuilder{.namespaces = {empty_entries("a", 5),
                                                 {.label = "b", .entry_count = 0xFFFFFFFA}}},
            .error = corruption("QRA namespace span exceeds total entry count (4294967295 > 5)")},
        OpenCase{.name = "span_past_declared_entries",
                 .archive = QraBuilder{.namespaces = {{.label = "eor/portal",
                                                       .entries = empty_entries(10),
                                                       .entry_count = 12}}},
                 .error = corruption("QRA namespace span exceeds total entry count (12 > 10)")},
        OpenCase{
            .name = "spans_cover_fewer_entries_than_declared",
            .archive = with(QraBuilder{.namespaces = {empty_entries("eor/portal", 5)}},
                            [](QraBuilder& a) { a.namespaces[0].entry_count = 3; }),
            .error = corruption("QRA namespace metadata covered 3 entries but header declares 5")},
        OpenCase{.name = "missing_path",
                 .archive = std::nullopt,
                 .error = "Failed to open file at {path}: No such file or directory (os error 2)"}),
    test_support::CaseName());

TEST(ArchiveOpenCost, ReadsHeaderAndMetadataOnceAndNeverTheIndex) {
    const auto image = three_entries().image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader) << reader.error().text();

    EXPECT_EQ(state->length_queries, 1u);
    // Offset and size of each read: the 24-byte header, then 4 + 40 bytes of metadata. The list
    // ends there, so nothing from 68 on, where the index starts, was read.
    const std::vector<test_support::SourceRead> expected{{0, 24}, {24, 44}};
    EXPECT_EQ(state->reads, expected);
    // The reader still needs the source, as lookups read index entries from it later.
    EXPECT_FALSE(state->released);
    EXPECT_EQ(reader->header(), image.header);
    EXPECT_EQ(reader->file_len(), 248u);
    const auto portal = ResourceNamespace::new_("eor/portal");
    EXPECT_EQ(reader->namespace_spans(), (std::vector<NamespaceSpan>{{*portal, 0, 3}}));
}

// A file of `length` bytes that holds `bytes` at its start and zeros after them, as a sparse
// file would, and that counts the bytes read from it.
class ClaimedLengthSource final : public FileExtPolyfill {
public:
    // The counter is held by reference because the source is handed over to from_source and may be
    // destroyed there. The test reads the total from its own variable, which has to outlive the
    // source.
    ClaimedLengthSource(Bytes bytes, std::uint64_t length, std::uint64_t& bytes_read)
        : bytes_(std::move(bytes)), length_(length), bytes_read_(bytes_read) {}

    // Gives the claimed length, not the size of the bytes held, so a huge file costs only a few
    // bytes of memory.
    tl::expected<std::uint64_t, platform::IoError> len_compat() const override { return length_; }
    tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        // The order of the two tests matters: once offset is known to be at most length_, the
        // subtraction cannot wrap. Adding offset and size instead could overflow for offsets near
        // the 64-bit limit.
        if (offset > length_ || buffer.size() > length_ - offset)
            return tl::unexpected(platform::IoError::unexpected_eof());
        // Refused reads are not counted. The method is const but can still change the total,
        // because the member is a reference to a variable outside the object.
        bytes_read_ += buffer.size();
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = offset + i < bytes_.size() ? bytes_[offset + i] : 0;
        return {};
    }

private:
    Bytes bytes_;
    std::uint64_t length_;
    std::uint64_t& bytes_read_;
};

TEST(ArchiveOpenCost, AMetadataSizeOfGigabytesIsRefusedBeforeTheBlockIsRead) {
    // One namespace record (44 bytes of metadata), but the header claims almost 4 GiB of it in
    // a 100 GB file.
    constexpr std::uint32_t kClaimed = 0xFFFF'FFF0;
    // The claim has to get past the range checks to reach the size check. With the index at 24 +
    // 4294967280, the metadata starts at 24, just past the header, and the 60-byte index ends at
    // 4294967364, well within the 107374182400 bytes that the source claims to have.
    const Bytes bytes = QraBuilder{.namespaces = {empty_entries("eor/portal", 1)},
                                   .header = {.index_offset = std::uint64_t{24} + kClaimed,
                                              .metadata_size = kClaimed}}
                            .build();
    std::uint64_t bytes_read = 0;
    auto reader = QraReader::from_source(
        std::make_unique<ClaimedLengthSource>(bytes, std::uint64_t{100} << 30, bytes_read));
    ASSERT_FALSE(reader);
    // One record needs 4 + 40 = 44 bytes, so the record count at the start of the block is enough
    // to refuse the claim.
    EXPECT_EQ(reader.error().text(),
              corruption("QRA metadata size mismatch: header says 4294967280, metadata contents "
                         "require 44"));
    // One MiB leaves room for a first read of limited size, but the test fails if anything near
    // the claimed 4 GiB is read.
    EXPECT_LE(bytes_read, std::uint64_t{1} << 20);
}

TEST(ArchiveOpenCost, AMetadataBlockLargerThanTheFirstReadIsReadWhole) {
    // 2,000 namespace records: 80,004 bytes, more than is read before the count is checked.
    QraBuilder archive;
    // Labels are padded to four digits so that their text order follows the counter, as the
    // metadata must be strictly sorted. Odd numbers get one entry and even ones none, which makes
    // 1,000 entries in total.
    for (std::uint32_t i = 0; i < 2000; ++i)
        archive.namespaces.push_back(empty_entries(fmt::format("ns/{:04}", i), i % 2));
    const auto image = archive.image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader) << reader.error().text();

    ASSERT_EQ(reader->namespace_spans().size(), 2000u);
    EXPECT_EQ(reader->namespace_spans()[1999].namespace_.as_str(), "ns/1999");
    // The odd numbers from 1 to 1997 come before this namespace with one entry each, so 999
    // entries lie ahead of its own.
    EXPECT_EQ(reader->namespace_spans()[1999].start_index, 999u);
    EXPECT_EQ(reader->namespace_spans()[1999].entry_count, 1u);
    // An exact total rules out reading part of the block twice when continuing after the first
    // read. It also rules out going on into the index, which lies after the metadata and would be
    // counted here as well.
    std::uint64_t metadata_bytes_read = 0;
    for (const test_support::SourceRead& read : state->reads)
        if (read.offset >= image.metadata_offset)
            metadata_bytes_read += read.size;
    EXPECT_EQ(metadata_bytes_read, image.header.metadata_size);
}

TEST(ArchiveOpenCost, ALengthQueryFailureIsAnIoErrorAndReleasesTheSource) {
    auto [source, state] = test_support::memory_source(three_entries().build());
    // Set before from_source is called, because the length is queried during opening. EIO is error
    // 5 on Linux, hence the number in the expected text.
    state->length_error = platform::IoError::from_errno(EIO);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), "IO error: Input/output error (os error 5)");
    // The failed result is still in scope here, so the release was caused by the opening itself
    // and not by the end of the test.
    EXPECT_TRUE(state->released);
}

} // namespace
} // namespace quellmar::dat
