// SPDX-License-Identifier: MIT
#include "quellmar/platform/file.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/page_cache.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace quellmar::platform {
namespace {

namespace fs = std::filesystem;
using test_support::SpecialFile;
using test_support::TempDir;

// Far beyond what an open that does not wait takes, even on a loaded machine.
constexpr unsigned kHangSeconds = 60;

// One kind of file and the text that opening and reading it should give. The path is made inside
// the test's own temporary folder, so cases cannot disturb each other.
struct OpenCase {
    const char* name;
    std::function<fs::path(const TempDir&)> make; // creates what is opened
    std::string outcome;                          // what open_and_read_first_byte says
};

// GoogleTest finds this by argument lookup and prints the case name; without it, a failure would
// show the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

// Uses the same file name as the regular cases, so that the outcome can depend only on the kind of
// file and not on its name.
fs::path special(const TempDir& dir, SpecialFile kind) {
    const fs::path path = dir.path() / "a.qra";
    test_support::make_special_file(path, kind);
    return path;
}

// "open: " or "read: " with the error text, or "read: " with the first byte.
std::string open_and_read_first_byte(const fs::path& path) {
    // Has to exist before the open, since a plain read-only open of a FIFO waits until a writer
    // comes.
    const test_support::HangGuard guard(kHangSeconds);
    auto file = File::open_read_only(path);
    if (!file)
        return "open: " + file.error().text();
    std::array<std::uint8_t, 1> byte{};
    // One byte is enough to tell a readable file from a directory, which opens but fails here.
    if (auto read = file->read_exact_at(byte, 0); !read)
        return "read: " + read.error().text();
    return fmt::format("read: {}", static_cast<char>(byte[0]));
}

class FileOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(FileOpen, NeverWaitsAndRefusesAllButRegularFiles) {
    const TempDir dir;
    EXPECT_EQ(open_and_read_first_byte(GetParam().make(dir)), GetParam().outcome);
}

// The prefix of each outcome says how far the file got: "open:" means it was refused before any
// read, "read:" that it was opened. Links are judged by their target, so a link to a regular file
// reads normally and a link to a FIFO is refused like the FIFO itself.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FileOpen,
    testing::Values(
        OpenCase{"regular_file",
                 [](const TempDir& dir) {
                     const std::uint8_t bytes[] = {'Q', 'R'};
                     return dir.write("a.qra", bytes);
                 },
                 "read: Q"},
        OpenCase{"symbolic_link_to_a_regular_file",
                 [](const TempDir& dir) {
                     const std::uint8_t bytes[] = {'Q'};
                     fs::create_symlink(dir.write("target", bytes), dir.path() / "a.qra");
                     return dir.path() / "a.qra";
                 },
                 "read: Q"},
        // A directory opens as it always has and fails at its first read.
        OpenCase{"directory",
                 [](const TempDir& dir) {
                     fs::create_directory(dir.path() / "a.qra");
                     return dir.path() / "a.qra";
                 },
                 "read: Is a directory (os error 21)"},
        OpenCase{"fifo", [](const TempDir& dir) { return special(dir, SpecialFile::fifo); },
                 "open: not a regular file"},
        OpenCase{"socket", [](const TempDir& dir) { return special(dir, SpecialFile::socket); },
                 "open: not a regular file"},
        OpenCase{"character_device",
                 [](const TempDir& dir) { return special(dir, SpecialFile::character_device); },
                 "open: not a regular file"},
        OpenCase{"symbolic_link_to_a_fifo",
                 [](const TempDir& dir) {
                     test_support::make_special_file(dir.path() / "pipe", SpecialFile::fifo);
                     fs::create_symlink(dir.path() / "pipe", dir.path() / "a.qra");
                     return dir.path() / "a.qra";
                 },
                 "open: not a regular file"},
        OpenCase{"missing", [](const TempDir& dir) { return dir.path() / "a.qra"; },
                 "open: No such file or directory (os error 2)"}),
    test_support::CaseName());

TEST(FileOpenRefusal, ClosesTheDescriptorOfARefusedFile) {
    const TempDir dir;
    const fs::path fifo = special(dir, SpecialFile::fifo);
    // Taken just before the open: a descriptor left open by the refusal would occupy this number,
    // and the lowest free one would then be higher.
    const int next = test_support::lowest_free_descriptor();
    const test_support::HangGuard guard(kHangSeconds);
    EXPECT_FALSE(File::open_read_only(fifo));
    EXPECT_EQ(test_support::lowest_free_descriptor(), next);
}

std::vector<std::uint8_t> ten_bytes() {
    return {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
}

// The length comes from the status that opening took: a file that grows later keeps the
// length it had, as the archive checks that were made against it assume.
TEST(FileLength, IsTheLengthAtOpening) {
    const TempDir dir;
    const fs::path path = dir.write("data.bin", ten_bytes());
    auto file = File::open_read_only(path);
    ASSERT_TRUE(file);
    // Writes 20 bytes under the same name while the file is open; the length must still be the 10
    // seen at opening.
    dir.write("data.bin", std::vector<std::uint8_t>(20, 'x'));
    EXPECT_EQ(file->length(), 10u);
}

// read_at reads up to the end and says how far it got; read_exact_at calls a short file's
// end an error.
TEST(FileReadAt, ReadsToTheEndAndCountsWhatItRead) {
    const TempDir dir;
    auto file = File::open_read_only(dir.write("data.bin", ten_bytes()));
    ASSERT_TRUE(file);
    std::array<std::uint8_t, 6> bytes{};
    // Six bytes from offset 1 lie wholly inside the ten, so the buffer is filled.
    auto read = file->read_at(bytes, 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 6u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "123456");
    // Only offsets 7 to 9 are left, so the count is 3 and just the first three bytes of the buffer
    // are compared.
    read = file->read_at(bytes, 7);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 3u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "789");
    // Starting exactly at the end is no error; it reads nothing.
    read = file->read_at(bytes, 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 0u);
    // The range that gave a count of 3 above is an error here, because six bytes were asked for.
    auto exact = file->read_exact_at(bytes, 7);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error(), IoError::unexpected_eof());
}

TEST(FileReadIfCached, ReadsBytesInMemoryAndNothingElse) {
    const TempDir dir;
    const fs::path path = dir.write("data.bin", ten_bytes());
    auto file = File::open_read_only(path);
    ASSERT_TRUE(file);

    std::array<std::uint8_t, 4> bytes{};
    // The file has just been written, so its bytes should still be in the page cache; this has to
    // run before the eviction below.
    ASSERT_TRUE(file->read_exact_at_if_cached(bytes, 3));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "3456");
    // Offsets 8 to 11 go two bytes beyond the end, and a partial result does not count as success.
    EXPECT_FALSE(file->read_exact_at_if_cached(bytes, 8)) << "past the end";
    // An empty request succeeds even at an offset far past the end.
    EXPECT_TRUE(file->read_exact_at_if_cached({}, 1u << 30)) << "nothing to read";

    // Where eviction does not work, the rest proves nothing and is skipped; the checks above have
    // already run.
    if (!test_support::evict_from_page_cache(path))
        GTEST_SKIP() << "the page cache keeps files of " << dir.path() << " in memory";
    // The same range as the first read, now refused because it is no longer in memory.
    EXPECT_FALSE(file->read_exact_at_if_cached(bytes, 3));
    // Asked for, the bytes come into memory without a read that waits.
    file->will_need(0, 10);
    bool cached = false;
    // The bytes arrive in the background, so this polls up to 1000 times, 10 ms apart, which is
    // about ten seconds at most.
    for (int wait = 0; wait < 1000 && !cached; ++wait) {
        cached = test_support::in_page_cache(path, 0, 10);
        if (!cached)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cached);
    // Offset 6 plus four bytes ends exactly at 10, the last place where this buffer still fits.
    ASSERT_TRUE(file->read_exact_at_if_cached(bytes, 6));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "6789");
}

// The limit is the largest size accepted: three bytes pass with a limit of 3 and four do not.
struct ReadWholeCase {
    const char* name;
    std::function<fs::path(const TempDir&)> make; // the file that is read
    std::uint64_t limit;
    std::string outcome; // the bytes, "too large" or the error's text
};

void PrintTo(const ReadWholeCase& c, std::ostream* out) {
    *out << c.name;
}

class FileReadWhole : public testing::TestWithParam<ReadWholeCase> {};

TEST_P(FileReadWhole, ReadsUntilTheEndWithinTheLimit) {
    const TempDir dir;
    auto file = File::open_read_only(GetParam().make(dir));
    // Opening must succeed even for the folder, whose error is expected from read_whole.
    ASSERT_TRUE(file) << file.error().text();
    auto bytes = file->read_whole(GetParam().limit);
    // An error without an I/O error inside means that the limit was passed, so the three results
    // become one comparable string.
    const std::string outcome =
        bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
        : bytes.error().io ? bytes.error().io->text()
                           : "too large";
    EXPECT_EQ(outcome, GetParam().outcome);
}

fs::path holding(const TempDir& dir, const std::string& text) {
    return dir.write("f",
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The procfs cases need a reader that goes on to the real end instead of trusting the reported
// length. Linux keeps 15 characters of a process name, so the text is the shortened name of the
// test program plus a line feed, 16 bytes: within 4096 but over 4. Renaming the program would
// change the expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileReadWhole,
    testing::Values(ReadWholeCase{"empty", [](const TempDir& d) { return holding(d, ""); }, 10, ""},
                    ReadWholeCase{"exactly_the_limit",
                                  [](const TempDir& d) { return holding(d, "abc"); }, 3, "abc"},
                    ReadWholeCase{"over_the_limit",
                                  [](const TempDir& d) { return holding(d, "abcd"); }, 3,
                                  "too large"},
                    // procfs gives a length of 0 and holds the bytes all the same.
                    ReadWholeCase{"status_says_nothing",
                                  [](const TempDir&) { return fs::path("/proc/self/comm"); }, 4096,
                                  "quellmar_platfo\n"},
                    ReadWholeCase{"status_says_nothing_over_the_limit",
                                  [](const TempDir&) { return fs::path("/proc/self/comm"); }, 4,
                                  "too large"},
                    ReadWholeCase{"a_folder", [](const TempDir& d) { return d.path(); }, 1 << 20,
                                  "Is a directory (os error 21)"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform
