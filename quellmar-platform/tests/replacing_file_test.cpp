// SPDX-License-Identifier: MIT
#include "quellmar/platform/replacing_file.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellmar::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedFileSizeLimit;
using test_support::TempDir;

// Exercises ReplacingFile on real files in a temporary folder: written bytes take the target's
// place at commit, and without a commit the old file stays. Many tests go through replace, which
// runs open, write and commit in that order and names the step that failed, so one string
// comparison covers the outcome. The other helpers read back the content, the mode and the
// folder's names, where a leftover temporary file would show up. FIFOs and devices are covered
// separately, because they are written in place.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened also reads as
    // an empty string, so a comparison with non-empty text still fails.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // Drops the file type bits and keeps the permission, set-id and sticky bits, so a result
    // compares directly with a value such as 0640.
    return status.st_mode & 07777;
}

// Writes `text` to `target` and commits; the first error's text, or "ok".
std::string replace(const fs::path& target, std::string_view text) {
    auto file = ReplacingFile::open(target);
    if (!file)
        return "open: " + file.error().text();
    if (auto written = file->write(bytes_of(text)); !written)
        return "write: " + written.error().text();
    if (auto committed = file->commit(); !committed)
        return "commit: " + committed.error().text();
    return "ok";
}

TEST(ReplacingFile, CommitReplacesTheContentAndKeepsTheMode) {
    const TempDir dir;
    // The old content is longer than the new, so an overwrite that left the old tail in place
    // would fail the comparison.
    const fs::path target = dir.write("target", bytes_of("old content that is longer"));
    fs::permissions(target, fs::perms(0640));
    EXPECT_EQ(replace(target, "new"), "ok");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST(ReplacingFile, WriteAtOverwritesWhatWasWrittenAndTheRestFollowsOn) {
    const TempDir dir;
    auto file = ReplacingFile::open(dir.path() / "target");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("hello world")));
    ASSERT_TRUE(file->write_at(0, bytes_of("J")));
    // This write goes on at offset 11, after "hello world", and not at offset 1 where write_at
    // stopped; otherwise the result would be "J!llo world".
    ASSERT_TRUE(file->write(bytes_of("!")));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(dir.path() / "target"), "Jello world!");
}

TEST(ReplacingFile, ANewFileGetsTheModeOpenGives) {
    const TempDir dir;
    // The umask belongs to the whole process, so it is put back before any check runs. With 027,
    // the usual creation mode 0666 becomes 0640, the mode expected below.
    const mode_t saved = ::umask(027);
    const std::string outcome = replace(dir.path() / "new", "bytes");
    ::umask(saved);
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(read_file(dir.path() / "new"), "bytes");
    EXPECT_EQ(mode_of(dir.path() / "new"), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"new"});
}

TEST(ReplacingFile, ReplacesTheFileASymbolicLinkLeadsToAndKeepsTheLink) {
    const TempDir dir;
    const fs::path real = dir.write("real", bytes_of("old"));
    // The link's target is relative, so it resolves against the folder that holds the link, not
    // the current directory.
    fs::create_symlink("real", dir.path() / "link");
    EXPECT_EQ(replace(dir.path() / "link", "new"), "ok");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "real"}));
}

struct UnfinishedCase {
    const char* name;
    // Writes to an opened file and stops short of a commit, or commits and fails; the error's
    // text, or "" when nothing failed.
    std::function<std::string(ReplacingFile&)> write;
    std::string error;
};

void PrintTo(const UnfinishedCase& c, std::ostream* out) {
    *out << c.name;
}

class ReplacingFileUnfinished : public testing::TestWithParam<UnfinishedCase> {};

TEST_P(ReplacingFileUnfinished, LeavesTheOldFileAndNoTemporaryFile) {
    const TempDir dir;
    const fs::path target = dir.write("target", bytes_of("old content"));
    {
        // The inner scope destroys the file object before the folder is inspected. Neither case
        // reaches a commit, so the checks after the scope see what destruction leaves behind.
        auto file = ReplacingFile::open(target);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        EXPECT_EQ(GetParam().write(*file), GetParam().error);
    }
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacingFileUnfinished,
                         testing::Values(UnfinishedCase{"abandoned_after_a_write",
                                                        [](ReplacingFile& file) {
                                                            auto written =
                                                                file.write(bytes_of("new content"));
                                                            return written ? ""
                                                                           : written.error().text();
                                                        },
                                                        ""},
                                         UnfinishedCase{"write_past_a_full_disk",
                                                        [](ReplacingFile& file) {
                                                            // The limit lasts until the lambda returns, so it
                                                            // covers the write but not the later checks. "new
                                                            // content" is 11 bytes, over the limit of 4, and the
                                                            // write has to report the error as a value.
                                                            const ScopedFileSizeLimit limit(4);
                                                            auto written =
                                                                file.write(bytes_of("new content"));
                                                            return written ? ""
                                                                           : written.error().text();
                                                        },
                                                        "File too large (os error 27)"}),
                         test_support::CaseName());

TEST(ReplacingFile, WritesAFifoInPlace) {
    const TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    test_support::make_special_file(fifo, test_support::SpecialFile::fifo);
    // A reader first, so that opening for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(replace(fifo, "through"), "ok");
    char buffer[16] = {};
    // The descriptor is non-blocking, so a FIFO that got no bytes makes the test fail instead of
    // hang. Bytes already written stay readable after the writer closes, because this reader has
    // been open throughout.
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    // A failed read returns -1, which would turn into a huge length if cast to size_t, so it
    // counts as 0 bytes.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "through");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"fifo"});
}

TEST(ReplacingFile, WritesADeviceInPlaceAndKeepsTheLinkToIt) {
    const TempDir dir;
    const fs::path device = dir.path() / "device";
    test_support::make_special_file(device, test_support::SpecialFile::character_device);
    EXPECT_EQ(replace(device, "gone"), "ok");
    // The path is itself a symbolic link to /dev/null. Reading the link shows that it was not
    // swapped for a regular file holding "gone".
    EXPECT_EQ(fs::read_symlink(device), "/dev/null");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"device"});
}

TEST(ReplacingFile, ANewFileInAMissingFolderIsNotCreated) {
    const TempDir dir;
    // The "open: " prefix shows that the missing folder is reported before any write is tried.
    EXPECT_EQ(replace(dir.path() / "missing" / "target", "new"),
              "open: No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

} // namespace
} // namespace quellmar::platform
