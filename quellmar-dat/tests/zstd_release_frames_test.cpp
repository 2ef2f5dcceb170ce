// SPDX-License-Identifier: MIT
// Compressed entries written by the packers of the zstd 0.4 to 0.7 era hold frames whose blocks
// are Huffman- and FSE-coded, which the hand-made raw-block frames of zstd_legacy_test.cpp never
// reach. The zstd source package that the build compiles keeps frames written by those releases
// in its own tests; each is stored here as a compressed entry and read back through the archive
// reader.
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/zstd_release_frames.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::kCurrentZstdFormat;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::ZstdReleaseFrame;
using test_support::ZstdReleaseFrames;

struct ReleaseCase {
    const char* name;
    unsigned format;
    std::size_t header_size; // the frame header of this release's frame, magic number included
};

#ifdef QUELLMAR_ZSTD_SOURCE_DIR
// Legacy block headers keep the block type in bits 6-7 of their first byte (0: compressed),
// current ones in bits 1-2 (2: compressed); raw and RLE blocks are the other types.
bool first_block_is_compressed(const ReleaseCase& release, const Bytes& frame) {
    const std::uint8_t first = frame.at(release.header_size);
    if (release.format == kCurrentZstdFormat)
        return ((first >> 1) & 0x03) == 2;
    return (first >> 6) == 0;
}

const tl::expected<ZstdReleaseFrames, std::string>& release_frames() {
    static const auto frames = test_support::read_zstd_release_frames(QUELLMAR_ZSTD_SOURCE_DIR);
    return frames;
}
#endif

class ZstdReleaseFrameEntry : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ZstdReleaseFrameEntry, DecodesToTheTextItWasWrittenFrom) {
#ifndef QUELLMAR_ZSTD_SOURCE_DIR
    GTEST_SKIP() << "the system libzstd is linked: the frames of old zstd releases come from "
                    "the zstd source package, which this build does not use";
#else
    const ReleaseCase& release = GetParam();
    const auto& frames = release_frames();
    ASSERT_TRUE(frames.has_value()) << frames.error();
    const auto found =
        std::find_if(frames->frames.begin(), frames->frames.end(),
                     [&](const ZstdReleaseFrame& frame) { return frame.format == release.format; });
    ASSERT_NE(found, frames->frames.end()) << "no frame of this release";
    const Bytes& frame = found->frame;
    // Entropy-coded, not stored: the frame is smaller than its text.
    ASSERT_LT(frame.size(), frames->text.size());
    ASSERT_TRUE(first_block_is_compressed(release, frame));

    const QraTestEntry entry{.file_id = 0x0E000007,
                             .data = bytes_of(frames->text),
                             .compressed = true,
                             .payload = frame};
    const auto reader = test_support::open_in_memory(
        QraBuilder{.namespaces = {{.label = "eor/portal", .entries = {entry}}}}.build());
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    const DatResult<QraEntry> stored = reader->find_entry_in_namespace("eor/portal", 0x0E000007);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    ASSERT_EQ(stored->flags, QraEntry::kCompressed);

    const DatResult<ByteBuffer> data = reader->read_entry_data(*stored);

    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(bytes_of(*data), bytes_of(frames->text));

    // The same a window at a time from the file, through zstd's streaming decoder.
    EntryReader pieces;
    pieces.start(*reader, *stored);
    Bytes streamed;
    for (auto piece = pieces.next(); piece && !piece->empty(); piece = pieces.next())
        streamed.insert(streamed.end(), piece->begin(), piece->end());
    EXPECT_EQ(pieces.outcome(), EntryReader::Outcome::whole);
    EXPECT_EQ(streamed, bytes_of(frames->text));
#endif
}

// Every frame with any one byte changed, read whole and a window at a time: the two readings
// give the same bytes or fail alike (a legacy frame has no checksum, so a changed byte may give
// other text of the same size), and neither does anything that the sanitizers report (zstd's
// legacy streaming decoders, given such a frame, compute a pointer from an error code, so the
// frames of those formats are decoded whole).
TEST_P(ZstdReleaseFrameEntry, AnyOneByteChangedIsReadAlikeWholeAndInWindows) {
#ifndef QUELLMAR_ZSTD_SOURCE_DIR
    GTEST_SKIP() << "the system libzstd is linked: the frames of old zstd releases come from "
                    "the zstd source package, which this build does not use";
#else
    const auto& frames = release_frames();
    ASSERT_TRUE(frames.has_value()) << frames.error();
    const auto found = std::find_if(
        frames->frames.begin(), frames->frames.end(),
        [&](const ZstdReleaseFrame& frame) { return frame.format == GetParam().format; });
    ASSERT_NE(found, frames->frames.end()) << "no frame of this release";
    EntryReader pieces;
    for (std::size_t at = 0; at < found->frame.size(); ++at)
        for (const std::uint8_t change :
             {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            Bytes frame = found->frame;
            frame[at] ^= change;
            SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{change});
            const auto reader = test_support::open_in_memory(QraBuilder{
                .namespaces = {
                    {.label = "eor/portal",
                     .entries = {{.file_id = 1,
                                  .data = bytes_of(frames->text),
                                  .compressed = true,
                                  .payload = frame}}}}}.build());
            ASSERT_TRUE(reader.has_value()) << reader.error().text();
            const DatResult<QraEntry> stored = reader->find_entry_in_namespace("eor/portal", 1);
            ASSERT_TRUE(stored.has_value()) << stored.error().text();
            const DatResult<ByteBuffer> whole = reader->read_entry_data(*stored);
            pieces.start(*reader, *stored);
            Bytes streamed;
            DatResult<std::span<const std::uint8_t>> piece = pieces.next();
            for (; piece && !piece->empty(); piece = pieces.next())
                streamed.insert(streamed.end(), piece->begin(), piece->end());
            ASSERT_EQ(whole.has_value(), piece.has_value());
            if (whole) {
                EXPECT_EQ(streamed, bytes_of(*whole));
            } else {
                EXPECT_EQ(whole.error().text(), piece.error().text());
            }
        }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    ZstdReleases, ZstdReleaseFrameEntry,
    testing::Values(ReleaseCase{"zstd_0_4", 4, 5}, ReleaseCase{"zstd_0_5", 5, 5},
                    ReleaseCase{"zstd_0_6", 6, 6}, ReleaseCase{"zstd_0_7", 7, 6},
                    ReleaseCase{"zstd_0_8_current_format", kCurrentZstdFormat, 6}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::dat
