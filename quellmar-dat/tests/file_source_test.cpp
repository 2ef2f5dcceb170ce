// SPDX-License-Identifier: MIT
#include "quellmar/dat/utils.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "read/file_source.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;

// One read against the ten-byte file "0123456789": size bytes from offset, and what should come of
// it.
struct ReadCase {
    const char* name;
    std::uint64_t offset;
    std::size_t size;
    std::optional<std::string> data; // empty: fails with "failed to fill whole buffer"
};

// GoogleTest calls this to show a parameter; without it the struct would be dumped as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class FileSourceRead : public testing::TestWithParam<ReadCase> {};

TEST_P(FileSourceRead, FillsTheWholeBufferOrFails) {
    const ReadCase& c = GetParam();
    test_support::TempDir dir;
    auto file = platform::File::open_read_only(dir.write("data.bin", bytes_of("0123456789")));
    ASSERT_TRUE(file);
    const FileSource source(std::move(*file));
    EXPECT_EQ(source.len_compat(), 10u);

    // 0xEE is none of the file's digits, so a byte the read left unfilled would fail the
    // comparison below.
    Bytes buffer(c.size, 0xEE);
    const auto read = source.read_exact_at_compat(buffer, c.offset);
    if (c.data) {
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(buffer, bytes_of(*c.data));
    } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), "failed to fill whole buffer");
    }
}

// The cases sit around the length: 6 + 4 = 10 ends exactly at it and succeeds, 6 + 5 = 11 fails
// although four bytes were there. Reading nothing succeeds even at the largest offset; its data is
// an empty string, not nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSourceRead,
    testing::Values(ReadCase{"inside", 3, 4, "3456"}, ReadCase{"up_to_the_end", 6, 4, "6789"},
                    ReadCase{"one_byte_past_the_end", 6, 5, std::nullopt},
                    ReadCase{"starting_at_the_end", 10, 1, std::nullopt},
                    ReadCase{"nothing_far_past_the_end", 0xFFFFFFFFFFFFFFFF, 0, ""}),
    test_support::CaseName());

TEST(FileSourceOpen, AMissingFileIsAnOsError) {
    test_support::TempDir dir;
    // Nothing was written to the directory, so the open fails with ENOENT, 2 on Linux.
    const auto file = platform::File::open_read_only(dir.path() / "missing.qra");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace quellmar::dat
