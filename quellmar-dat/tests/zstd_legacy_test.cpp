// SPDX-License-Identifier: MIT
// Compressed entries written by old packers hold frames of the legacy formats of zstd 0.1 to
// 0.7. No encoder of those formats exists any more, so each frame here is made by hand, field
// by field, the way that format's decoder reads it: the frame header, one raw block that holds
// the text, and the end-of-frame block. Each is stored as a compressed entry and read back
// through the archive reader.

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_isFrame
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>
#include <zstd.h>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;

// The linked zstd decodes the legacy formats from 0.N on, where N is set by the build:
// 1 for the zstd compiled with every legacy decoder, 5 for Debian's system libzstd.
constexpr unsigned kOldestLegacyFormat = QUELLMAR_ZSTD_OLDEST_LEGACY_FORMAT;
constexpr unsigned kNewestLegacyFormat = 7;

void append(Bytes& bytes, std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
}

void append(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

std::uint8_t byte(std::size_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

// The magic number of format 0.`version`, as the bytes that begin the frame. 0.1 reads its
// magic 0xFD2FB51E big-endian; 0.2 and later read 0xFD2FB5nn little-endian.
Bytes legacy_magic(unsigned version) {
    if (version == 1)
        return {0xFD, 0x2F, 0xB5, 0x1E};
    const unsigned magic_low_byte[] = {0, 0, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    return {byte(magic_low_byte[version]), 0xB5, 0x2F, 0xFD};
}

// The fields between the magic number and the first block.
Bytes legacy_frame_parameters(unsigned version, std::size_t content_size) {
    switch (version) {
    case 4:
    case 5:
        // Bits 0-3: window log - 11; bits 4-7: reserved, zero.
        return {0x00};
    case 6:
        // Frame descriptor: bits 6-7 = 1, the content size follows in one byte; bits 0-3 =
        // window log - 12; bit 4 (minimum match 3) and bit 5 (reserved) clear.
        return {0x40, byte(content_size)};
    case 7:
        // Frame descriptor: bit 5 = single segment, which with bits 6-7 = 0 puts the content
        // size in one byte and makes it the window size; no dictionary id (bits 0-1), no
        // checksum (bit 2).
        return {0x20, byte(content_size)};
    default:
        // 0.1 to 0.3: the magic number is the whole frame header.
        return {};
    }
}

// A block header of the legacy formats: 3 bytes, bits 6-7 of the first one the block type
// (0 compressed, 1 raw, 2 RLE, 3 end of frame), then the block size in 19 bits big-endian.
void append_legacy_block_header(Bytes& frame, std::size_t type, std::size_t size) {
    append(frame, {byte((type << 6) | ((size >> 16) & 0x07)), byte(size >> 8), byte(size)});
}

// A whole frame of format 0.`version` whose content is `text`, stored in one raw block.
Bytes legacy_frame(unsigned version, std::string_view text) {
    Bytes frame = legacy_magic(version);
    const Bytes parameters = legacy_frame_parameters(version, text.size());
    frame.insert(frame.end(), parameters.begin(), parameters.end());
    append_legacy_block_header(frame, 1, text.size());
    append(frame, text);
    append_legacy_block_header(frame, 3, 0);
    return frame;
}

constexpr unsigned kCurrentFormat = 0;

struct FrameCase {
    const char* name;
    unsigned format; // 1 to 7 for the legacy format 0.N, or kCurrentFormat
    std::string text;
};

class CompressedEntryFormat : public testing::TestWithParam<FrameCase> {};

TEST_P(CompressedEntryFormat, ReadsBackExactly) {
    const FrameCase& frame_case = GetParam();
    if (frame_case.format != kCurrentFormat && frame_case.format < kOldestLegacyFormat) {
        GTEST_SKIP() << fmt::format(
            "the linked zstd (the system libzstd) decodes the legacy formats 0.{} to 0.{} only, "
            "not 0.{}",
            kOldestLegacyFormat, kNewestLegacyFormat, frame_case.format);
    }
    QraTestEntry entry{
        .file_id = 0x0E000007, .data = bytes_of(frame_case.text), .compressed = true};
    if (frame_case.format != kCurrentFormat) {
        entry.payload = legacy_frame(frame_case.format, frame_case.text);
    }
    const auto reader = test_support::open_in_memory(
        QraBuilder{.namespaces = {{.label = "eor/portal", .entries = {entry}}}}.build());
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    const DatResult<QraEntry> found = reader->find_entry_in_namespace("eor/portal", 0x0E000007);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->flags, QraEntry::kCompressed);

    const DatResult<ByteBuffer> data = reader->read_entry_data(*found);

    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(bytes_of(*data), bytes_of(frame_case.text));

    // Read a window at a time from the file (zstd's streaming decoder takes the formats from
    // 0.4 on, the older ones are decoded whole), and checked, alike.
    EntryReader pieces;
    pieces.start(*reader, *found);
    Bytes streamed;
    for (auto piece = pieces.next(); piece && !piece->empty(); piece = pieces.next())
        streamed.insert(streamed.end(), piece->begin(), piece->end());
    EXPECT_EQ(pieces.outcome(), EntryReader::Outcome::whole);
    EXPECT_EQ(streamed, bytes_of(frame_case.text));
    const auto no_finding = [](ArchiveFinding&& f) { ADD_FAILURE() << f.text; };
    EXPECT_TRUE(ArchiveChecker().check(*reader, no_finding));

    // An entry that claims a byte more or less than the frame gives.
    PayloadChecker checker;
    const Bytes stored = bytes_of(*reader->read_entry_payload(*found));
    QraEntry claims = *found;
    claims.size = found->size + 1;
    EXPECT_EQ(checker.check(stored, claims).value(),
              fmt::format("Corruption detected: Decompressed size mismatch for 0x0E000007: "
                          "expected {}, got {}",
                          claims.size, found->size));
    // The formats up to 0.5 state no size in their headers: zstd finds no room for the data.
    claims.size = found->size - 1;
    EXPECT_EQ(checker.check(stored, claims).value(),
              fmt::format("Failed to recover compressed file 0E000007: {}",
                          frame_case.format != kCurrentFormat && frame_case.format <= 5
                              ? "Destination buffer is too small"
                              : "the frame headers state more bytes than the entry holds"));
}

INSTANTIATE_TEST_SUITE_P(
    ZstdFormats, CompressedEntryFormat,
    testing::Values(FrameCase{"legacy_0_1", 1, "written by zstd 0.1"},
                    FrameCase{"legacy_0_2", 2, "written by zstd 0.2"},
                    FrameCase{"legacy_0_3", 3, "written by zstd 0.3"},
                    FrameCase{"legacy_0_4", 4, "written by zstd 0.4"},
                    FrameCase{"legacy_0_5", 5, "written by zstd 0.5"},
                    FrameCase{"legacy_0_6", 6, "written by zstd 0.6"},
                    FrameCase{"legacy_0_7", 7, "written by zstd 0.7"},
                    FrameCase{"current_format", kCurrentFormat,
                              "written by the current zstd, written by the current zstd"}),
    test_support::CaseName());

TEST(LinkedZstd, RecognisesTheLegacyFormatsFromItsOldestOn) {
    std::vector<unsigned> recognised;
    for (unsigned version = 1; version <= kNewestLegacyFormat; ++version) {
        const Bytes frame = legacy_frame(version, "x");
        if (ZSTD_isFrame(frame.data(), frame.size()) != 0)
            recognised.push_back(version);
    }
    std::vector<unsigned> expected;
    for (unsigned version = kOldestLegacyFormat; version <= kNewestLegacyFormat; ++version) {
        expected.push_back(version);
    }
    EXPECT_THAT(recognised, testing::ElementsAreArray(expected));
}

} // namespace
} // namespace quellmar::dat
