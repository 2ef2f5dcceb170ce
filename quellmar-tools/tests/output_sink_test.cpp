// SPDX-License-Identifier: MIT
#include "common/output_sink.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>

namespace quellmar::tools {
namespace {

std::string contents_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pieces written in place keep what was committed, in order with the output around them,
// however much room was asked for, and go out as the buffer fills.
TEST(OutputSink, KeepsWhatIsWrittenInPlaceUpToTheCommittedEnd) {
    const test_support::TempDir dir;
    const std::filesystem::path path = dir.path() / "out.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
        OutputSink out(fd);
        out.print("header {}\n", 1);
        expected += "header 1\n";
        bool drained = false;
        for (int row = 0; expected.size() < 200 * 1024; ++row) {
            const std::string text = "row " + std::to_string(row) + "\n";
            char* at = out.reserve(512);
            // What lies past the committed end is scratch: it never reaches the output.
            std::memset(at, 'x', 512);
            std::memcpy(at, text.data(), text.size());
            out.commit(at + text.size());
            expected += text;
            drained = drained || std::filesystem::file_size(path) > 0;
        }
        EXPECT_TRUE(drained);
        out.write("end\n");
        expected += "end\n";
        ASSERT_TRUE(out.flush());
    }
    ::close(fd);
    EXPECT_EQ(contents_of(path), expected);
}

} // namespace
} // namespace quellmar::tools
