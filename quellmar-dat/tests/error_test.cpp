// SPDX-License-Identifier: MIT
#include "quellmar/dat/error.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace quellmar::dat {
namespace {

// Pins down the wording of DatError, which users of the library see. A table pairs one error of
// each listed kind with its full text and with the text of its cause, if it has one. Separate
// tests cover what the table cannot show: a decoder's reason kept beside the error, the backtrace
// of a binary read error, and the debug form.
struct TextCase {
    const char* name;
    DatError error;
    std::string text;
    std::optional<std::string> cause;
};

class DatErrorText : public testing::TestWithParam<TextCase> {};

// The cause is compared as an optional, so a kind without one must give nullopt and not an empty
// string.
TEST_P(DatErrorText, ShowsTheKindsMessageAndCause) {
    EXPECT_EQ(GetParam().error.text(), GetParam().text);
    EXPECT_EQ(GetParam().error.cause_text(), GetParam().cause);
}

// The decoder's reason travels beside a decompression error for the checks that report it; the
// error's text and chain stay those of its kind.
TEST(DatErrorReason, IsKeptBesideADecompressionErrorNotAsItsCause) {
    const DatError error = DatError::decompression_failed(0x0E000007, "Unknown frame descriptor");
    // The reason is reached only through reason(): links() holds the single message of the kind,
    // and an error made without a reason gives an empty string.
    EXPECT_EQ(error.reason(), "Unknown frame descriptor");
    EXPECT_EQ(error.links(),
              std::vector<std::string>{"Failed to recover compressed file 0E000007"});
    EXPECT_EQ(DatError::decompression_failed(1).reason(), "");
}

// Only the kinds that wrap another error (io, bin_read and path_error) have a cause, and it comes
// without the outer prefix. File IDs are padded to eight upper-case hex digits, so 0xAB reads
// 000000AB. Of the two decompression cases, the one with a reason must read exactly like the one
// without.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DatErrorText,
    testing::Values(
        TextCase{"io", DatError(IoError::unexpected_eof()), "IO error: failed to fill whole buffer",
                 "failed to fill whole buffer"},
        TextCase{"bin_read", DatError(BinReadError(IoError::unexpected_eof())),
                 "Binary read error: failed to fill whole buffer", "failed to fill whole buffer"},
        TextCase{"not_found", DatError::not_found(0x0E000007),
                 "File ID 0E000007 not found in provider", std::nullopt},
        TextCase{"not_found_small_id", DatError::not_found(1),
                 "File ID 00000001 not found in provider", std::nullopt},
        TextCase{"duplicate_id", DatError::duplicate_id(0xAB),
                 "Duplicate File ID 000000AB detected", std::nullopt},
        TextCase{"duplicate_namespaced_id",
                 DatError::duplicate_namespaced_id("eor/portal", 0x0E000007),
                 "Duplicate namespaced file eor/portal:0E000007 detected", std::nullopt},
        TextCase{"invalid_magic", DatError::invalid_magic("QRA"), "Invalid magic for format: QRA",
                 std::nullopt},
        TextCase{"unsupported_version", DatError::unsupported_version(3), "Unsupported version: 3",
                 std::nullopt},
        TextCase{"invalid_namespace",
                 DatError::invalid_namespace("namespace label cannot be empty"),
                 "Invalid namespace: namespace label cannot be empty", std::nullopt},
        TextCase{"corruption", DatError::corruption("QRA index size overflow"),
                 "Corruption detected: QRA index size overflow", std::nullopt},
        TextCase{"decompression_failed", DatError::decompression_failed(0x0E000007),
                 "Failed to recover compressed file 0E000007", std::nullopt},
        TextCase{"decompression_failed_for_a_reason",
                 DatError::decompression_failed(0x0E000007, "Unknown frame descriptor"),
                 "Failed to recover compressed file 0E000007", std::nullopt},
        TextCase{"path_error", DatError::path_error("content/x.qra", IoError::from_errno(ENOENT)),
                 "Failed to open file at content/x.qra: No such file or directory (os error 2)",
                 "No such file or directory (os error 2)"},
        TextCase{"other", DatError::other("odd"), "Other error: odd", std::nullopt}),
    test_support::CaseName());

TEST(DatError, BinReadWithAFrameShowsTheBacktraceAfterItsPrefix) {
    BinReadError reader_error(IoError::unexpected_eof());
    // The context is added before the DatError is built from the reader error, so that the frame
    // is part of what it shows.
    reader_error.with_field_context("id", "ChatPoseTable");
    const DatError error(reader_error);
    EXPECT_EQ(error.text(), "Binary read error: " + reader_error.text());
    // This makes sure that the frame really adds to the text; if text() equalled root_text(), the
    // check above would pass without showing any backtrace.
    EXPECT_NE(reader_error.text(), reader_error.root_text());
}

// Unlike the message, the debug form writes an ID with 0x in front and puts text in quotes.
TEST(DatError, DebugFormNamesKindAndFields) {
    EXPECT_EQ(DatError::not_found(7).debug_string(), "NotFound(0x00000007)");
    EXPECT_EQ(DatError::corruption("x").debug_string(), "Corruption(\"x\")");
}

} // namespace
} // namespace quellmar::dat
