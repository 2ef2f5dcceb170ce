// SPDX-License-Identifier: MIT
#include "quellmar/platform/binary_reader.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quellmar::platform {
namespace {

// Checks that a little-endian byte reader moves its position only when a read or an alignment
// succeeds, and that read errors render as one plain line or, once they have context, as a
// backtrace. The reader tests build their input with bytes() and follow position() from call to
// call, so the order of calls within a test matters. The backtrace tests compare the whole text
// with kHeader, the frames and footer() joined together, taking file and line from the frames so
// that moving a test does not break it.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(BinaryReader, ReadsLittleEndianIntegersInOrder) {
    const auto data = bytes(
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    BinaryReader reader(data);
    EXPECT_EQ(reader.read_u8().value(), 0x01);
    // Bytes 0x02 and 0x03 are next and the low byte comes first, which gives 0x0302.
    EXPECT_EQ(reader.read_u16().value(), 0x0302);
    EXPECT_EQ(reader.read_u32().value(), 0x07060504u);
    EXPECT_EQ(reader.read_u64().value(), 0x0F0E0D0C0B0A0908u);
    // 1 + 2 + 4 + 8 bytes have been read, which is all of the input.
    EXPECT_EQ(reader.position(), 15u);
}

TEST(BinaryReader, ShortReadFailsAndKeepsThePosition) {
    const auto data = bytes({0x01, 0x02, 0x03});
    BinaryReader reader(data);
    ASSERT_TRUE(reader.read_u8());
    // Two bytes are left and four are needed; the reader must not use up the two.
    auto value = reader.read_u32();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text(), "failed to fill whole buffer");
    EXPECT_EQ(reader.position(), 1u);
}

TEST(BinaryReader, AlignForwardMayPassTheEndButOverflowFails) {
    const auto data = bytes({0x01});
    BinaryReader reader(data);
    ASSERT_TRUE(reader.read_u8());
    // From 1 the next multiple of 4 is 4, past the single byte of input; the second call finds 4
    // already aligned and stays.
    ASSERT_TRUE(reader.align_forward(4));
    EXPECT_EQ(reader.position(), 4u);
    ASSERT_TRUE(reader.align_forward(4));
    EXPECT_EQ(reader.position(), 4u);

    // The next multiple of 4 after 2^64 - 2 is 2^64, which does not fit in 64 bits.
    reader.set_position(UINT64_MAX - 1);
    auto aligned = reader.align_forward(4);
    ASSERT_FALSE(aligned);
    EXPECT_EQ(aligned.error().text(), "invalid seek to a negative or overflowing position");
}

TEST(BinReadError, AssertionTextShowsPositionInLowerCaseHex) {
    const auto data = bytes({});
    BinaryReader reader(data);
    reader.set_position(0x1AF);
    EXPECT_EQ(reader.assertion_failure("Unsupported PString length size").text(),
              "Unsupported PString length size at 0x1af");
}

const std::string kHeader =
    "\n \u257a\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2505 Backtrace \u2505\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2578\n\n";

std::string footer() {
    std::string out = "\n \u257a";
    for (int i = 0; i < 53; ++i)
        out += "\u2501";
    return out + "\u2578\n\n";
}

TEST(BinReadError, RendersOneFrameAsABacktrace) {
    BinReadError error(IoError::unexpected_eof());
    ASSERT_TRUE(error.frames().empty());
    EXPECT_EQ(error.text(), "failed to fill whole buffer");

    // The first context is what switches text() from the bare message to the backtrace form.
    error.with_context("While parsing field 'id' in ChatPoseTable", SourceLocation::current());
    const auto& frame = error.frames().at(0);
    EXPECT_EQ(error.text(),
              kHeader +
                  " 0: \x1b[1m\x1b[1mError: failed to fill whole buffer\x1b[22m\n"
                  "           \x1b[1mWhile parsing field 'id' in ChatPoseTable\x1b[22m\x1b[22m\n"
                  "     at " +
                  frame.file + ":" + std::to_string(frame.line) + "\n" + footer());
}

TEST(BinReadError, RendersSeveralFramesInnermostFirst) {
    BinReadError error(BinReadAssertion{"bad", 2});
    error.with_context("inner");
    error.with_context("middle");
    error.with_context("outer");
    const auto& f = error.frames();
    auto at = [](const BinReadContextFrame& frame) {
        return "     at " + frame.file + ":" + std::to_string(frame.line) + "\n";
    };
    // Frame 0 carries both the error and the innermost context; later frames hold one context
    // each, in the order in which they were added.
    EXPECT_EQ(error.text(), kHeader +
                                " 0: \x1b[1m\x1b[1mError: bad at 0x2\x1b[22m\n"
                                "           \x1b[1minner\x1b[22m\x1b[22m\n" +
                                at(f[0]) + " 1: \x1b[1mmiddle\x1b[22m\n" + at(f[1]) +
                                " 2: \x1b[1mouter\x1b[22m\n" + at(f[2]) + footer());
}

TEST(BinReadError, FramesNameASourceFileRelativeToTheRepository) {
    BinReadError error(IoError::unexpected_eof());
    error.with_context("here");
    EXPECT_EQ(error.frames().at(0).file, "quellmar-platform/tests/binary_reader_test.cpp");
}

} // namespace
} // namespace quellmar::platform
