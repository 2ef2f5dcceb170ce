// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "read/decompress_zstd.hpp"

#include <gtest/gtest.h>
#include <numeric>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;

// Checks how a payload is located, held against the file's bounds and decompressed. Each row of a
// table is built into its own in-memory archive, opened and read back by key, and gives either the
// expected bytes or the exact error text, along with the metadata. Separate tests look at the
// reads recorded by the source and call the zstd decompressor directly, whose capacity limit and
// failures lie beneath the reader's own errors.
constexpr std::uint32_t kId = 0x0E000007;

// Counts up from 0 and wraps to 0 after 255; the hundred bytes used here stay below that, so each
// value is distinct.
Bytes counting_bytes(std::size_t count) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

const Bytes kHundred = counting_bytes(100);
const Bytes kTen = bytes_of("0123456789");

QraTestEntry with(QraTestEntry entry, auto change) {
    change(entry);
    return entry;
}

// The entry's file id is left out of the rows because the test sets it. A file_size, where given,
// fixes the archive's length so that range cases can name exact offsets.
struct PayloadCase {
    const char* name;
    QraTestEntry entry;
    std::variant<Bytes, std::string> expected; // the data, or the error text
    ResourceMetadata metadata;
    std::optional<std::size_t> file_size = std::nullopt;
};

void PrintTo(const PayloadCase& c, std::ostream* out) {
    *out << c.name;
}

class ArchiveRead : public testing::TestWithParam<PayloadCase> {};

TEST_P(ArchiveRead, ChecksTheRangeAndDecompresses) {
    const PayloadCase& c = GetParam();
    QraTestEntry entry = c.entry;
    entry.file_id = kId;
    auto reader = test_support::open_in_memory(QraBuilder{
        .namespaces = {{.label = "eor/portal", .entries = {entry}}}, .file_size = c.file_size}
                                                   .build());
    ASSERT_TRUE(reader) << reader.error().text();

    const ResourceKey key{"eor/portal", kId};
    // Metadata comes from the index alone, so it must be right even in rows whose payload cannot
    // be read. Its size is the one the entry claims: 99 for a stored payload of 10 bytes.
    EXPECT_EQ(reader->get_metadata_by_key(key), c.metadata);
    const auto data = reader->get_file_by_key(key);
    if (const auto* bytes = std::get_if<Bytes>(&c.expected)) {
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(bytes_of(*data), *bytes);
    } else {
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().text(), std::get<std::string>(c.expected));
    }
}

// Range ends are exclusive: 990 + 10 = 1000 is accepted, 991 + 10 = 1001 is not.
// 18446744073709551583 + 32 is the largest 64-bit value and fails the bounds check;
// 18446744073709551600 + 32 would wrap to 16, which looks like a valid end, so overflow has its
// own error. Flag 0x01 marks compression and 0x04 a fallback; 0xFA has neither bit. A claimed size
// of 99 is too small for the 100 bytes and fails in zstd, while 101 leaves room and fails only
// when the lengths are compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveRead,
    testing::Values(
        PayloadCase{"stored", {.data = kTen}, kTen, {kId, 10, false}},
        PayloadCase{
            "compressed", {.data = kHundred, .compressed = true}, kHundred, {kId, 100, false}},
        PayloadCase{
            "stored_fallback_flags_04", {.data = kTen, .flags = 0x04}, kTen, {kId, 10, true}},
        PayloadCase{"compressed_fallback_flags_05",
                    {.data = kHundred, .compressed = true, .flags = 0x05},
                    kHundred,
                    {kId, 100, true}},
        PayloadCase{
            "other_flag_bits_are_ignored", {.data = kTen, .flags = 0xFA}, kTen, {kId, 10, false}},
        PayloadCase{"stored_empty", {}, Bytes{}, {kId, 0, false}},
        PayloadCase{
            "stored_size_is_not_consulted", {.data = kTen, .size = 99}, kTen, {kId, 99, false}},
        // The file is zero-extended to 1000 bytes; the last 10 are zero.
        PayloadCase{"payload_ends_at_file_end",
                    {.data = kTen, .offset = 990},
                    Bytes(10, 0),
                    {kId, 10, false},
                    1000},
        PayloadCase{"payload_ends_one_byte_past_file_end",
                    {.data = kTen, .offset = 991},
                    "Corruption detected: Entry range out of bounds for 0x0E000007: offset 991 "
                    "+ comp_size 10 > file_len 1000",
                    {kId, 10, false},
                    1000},
        PayloadCase{"payload_end_at_u64_limit",
                    {.offset = 18446744073709551583u, .comp_size = 32},
                    "Corruption detected: Entry range out of bounds for 0x0E000007: offset "
                    "18446744073709551583 + comp_size 32 > file_len 1000",
                    {kId, 0, false},
                    1000},
        PayloadCase{"payload_end_past_u64_limit",
                    {.offset = 18446744073709551600u, .comp_size = 32},
                    "Corruption detected: Entry offset overflow for 0x0E000007: offset "
                    "18446744073709551600 + comp_size 32",
                    {kId, 0, false}},
        PayloadCase{"decompresses_to_more_than_size",
                    {.data = kHundred, .compressed = true, .size = 99},
                    "Failed to recover compressed file 0E000007",
                    {kId, 99, false}},
        PayloadCase{"decompresses_to_fewer_than_size",
                    {.data = kHundred, .compressed = true, .size = 101},
                    "Corruption detected: Decompressed size mismatch for 0x0E000007: expected "
                    "101, got 100",
                    {kId, 101, false}},
        PayloadCase{"compressed_flag_on_plain_bytes",
                    {.data = kTen, .flags = 0x01},
                    "Failed to recover compressed file 0E000007",
                    {kId, 10, false}}),
    test_support::CaseName());

TEST(ArchiveRead, AnEmptyStoredPayloadReadsNoBytes) {
    // The source moves into the reader, but the state stays with the test and goes on recording
    // its reads.
    auto [source, state] = test_support::memory_source(
        QraBuilder{.namespaces = {{.label = "eor/portal", .entries = {{.file_id = kId}}}}}.build());
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader) << reader.error().text();
    auto entry = reader->find_entry_in_namespace("eor/portal", kId);
    ASSERT_TRUE(entry) << entry.error().text();
    // Opening the archive and finding the entry read bytes too; these are dropped so that only the
    // payload read is judged.
    state->reads.clear();

    const auto data = reader->read_entry_data(*entry);
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_TRUE(data->empty());
    for (const test_support::SourceRead& read : state->reads)
        EXPECT_EQ(read.size, 0u);
}

TEST(DecompressZstd, ReturnsTheBytesProducedWithinTheCapacity) {
    const Bytes frame = test_support::zstd_compress(kHundred);

    const auto exact = decompress_zstd(frame, 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(bytes_of(*exact), kHundred);

    // The capacity is an upper bound and not an expected length: 4096 still gives 100 bytes.
    // Comparing the length with the entry's size is left to the reader.
    const auto roomy = decompress_zstd(frame, 4096);
    ASSERT_TRUE(roomy);
    EXPECT_EQ(bytes_of(*roomy), kHundred);
}

// Damaged data fails with zstd's name for what it found.
TEST(DecompressZstd, GivesZstdsReasonForDamagedData) {
    const Bytes frame = test_support::zstd_compress(kHundred);
    const Bytes no_frame = bytes_of("not a zstd frame");
    struct Case {
        std::span<const std::uint8_t> input;
        std::size_t capacity;
        std::string_view reason;
    };
    // The spans point into frame and no_frame, which must outlive this table. The rows are a
    // buffer one byte too small, bytes that are no frame, and a frame without its last byte.
    const Case cases[] = {
        {frame, 99, "Destination buffer is too small"},
        {no_frame, 100, "Unknown frame descriptor"},
        {std::span(frame).first(frame.size() - 1), 100, "Src size is incorrect"},
    };
    for (const Case& c : cases) {
        const auto failed = decompress_zstd(c.input, c.capacity);
        ASSERT_FALSE(failed) << c.reason;
        // A buffer that is too small counts as damage as well, since the capacity stands for the
        // size the data claims.
        EXPECT_EQ(failed.error().failure, ZstdFailure::damaged);
        EXPECT_EQ(failed.error().reason, c.reason);
    }
}

} // namespace
} // namespace quellmar::dat
