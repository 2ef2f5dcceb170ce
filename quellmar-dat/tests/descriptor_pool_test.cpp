// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/descriptor_pool.hpp"
#include "quellmar/platform/open_file_limit.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quellmar::dat {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;
using test_support::TempDir;

// Checks that archive readers sharing a DescriptorPool keep few files open and still read their
// own data. Every test writes small archives to a temporary directory, opens a QraReader on each
// and hands its descriptor to the pool, which closes files beyond its capacity and reopens them
// for later reads. The archives use one key but different texts, so a read from the wrong file
// shows in its bytes. Further tests cover threads, the order of closing, and files that change on
// disk while they are closed.
constexpr std::uint32_t kFileId = 0x0E000007;
constexpr ResourceKey kKey{"eor/portal", kFileId};

Bytes archive_holding(std::string_view text) {
    return QraBuilder{.namespaces = {QraTestNamespace{
                          .label = "eor/portal",
                          .entries = {QraTestEntry{.file_id = kFileId, .data = bytes_of(text)}}}}}
        .build();
}

// Where no count can be had, this gives 0 before and after, so the comparisons hold trivially and
// only the pool's own open_files() tells anything.
std::uint64_t open_descriptors() {
    return platform::open_descriptor_count().value_or(0);
}

// The vectors run in parallel: readers[i] was opened from paths[i], which holds the text "copy i".
struct SharedArchives {
    std::shared_ptr<DescriptorPool> pool;
    std::vector<std::string> paths;
    std::vector<QraReader> readers;
};

// Archives are adopted in index order, so with more of them than the capacity the pool already has
// to close files here. The checks are EXPECT because GoogleTest's ASSERT macros need a function
// that returns void.
SharedArchives share(const TempDir& dir, std::size_t archives, std::size_t capacity) {
    SharedArchives shared{std::make_shared<DescriptorPool>(capacity), {}, {}};
    for (std::size_t i = 0; i < archives; ++i) {
        shared.paths.push_back(
            dir.write(fmt::format("a{}.qra", i), archive_holding(fmt::format("copy {}", i)))
                .string());
        auto reader = QraReader::open(shared.paths.back());
        EXPECT_TRUE(reader);
        // The path goes along with the reader, since a file closed by the pool has to be opened
        // again by name.
        EXPECT_TRUE(reader->share_descriptors(shared.pool, shared.paths.back()));
        shared.readers.push_back(std::move(*reader));
    }
    return shared;
}

TEST(DescriptorPool, ReadersBeyondTheCapacityReadTheirOwnFilesWithFewDescriptorsOpen) {
    TempDir dir;
    const std::uint64_t before = open_descriptors();
    auto shared = share(dir, 6, 2);
    EXPECT_EQ(shared.pool->open_files(), 2u);
    EXPECT_LE(open_descriptors(), before + 2);
    // Back and forth, so that every read but the first ones reopens a closed file.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < shared.readers.size(); ++i) {
            // Round 0 visits 0 to 5 and round 1 visits 5 down to 0: there i = 1 gives 6 - 1 - 1 =
            // 4.
            const std::size_t which = round == 0 ? i : shared.readers.size() - 1 - i;
            auto data = shared.readers[which].get_file_by_key(kKey);
            ASSERT_TRUE(data) << data.error().text();
            EXPECT_EQ(Bytes(data->span().begin(), data->span().end()),
                      bytes_of(fmt::format("copy {}", which)));
            EXPECT_LE(shared.pool->open_files(), 2u);
            EXPECT_LE(open_descriptors(), before + 2);
        }
    // Destroying the readers must give up their places and close the files even though the pool
    // itself lives on in shared.
    shared.readers.clear();
    EXPECT_EQ(shared.pool->open_files(), 0u);
    EXPECT_EQ(open_descriptors(), before);
}

// Readers on several threads take files from one another's pool places: each read keeps its
// file until it is done, whatever another thread closes meanwhile.
TEST(DescriptorPool, ReadersOnSeveralThreadsReadTheirOwnFiles) {
    TempDir dir;
    auto shared = share(dir, 8, 2);
    // The threads only count mismatches; the total is checked once, after all of them have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 50; ++round) {
                // The threads start apart, at readers 0, 3, 6 and 1 (9 % 8), and step through all
                // eight, so four reads at a time compete for two places.
                const std::size_t which = (t * 3 + round) % shared.readers.size();
                auto data = shared.readers[which].get_file_by_key(kKey);
                if (!data || Bytes(data->span().begin(), data->span().end()) !=
                                 bytes_of(fmt::format("copy {}", which)))
                    ++wrong;
            }
        });
    // The threads use shared and wrong by reference, so they must end before either is checked or
    // destroyed.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(shared.pool->open_files(), 2u);
}

// A file adopted as spare (no read planned for it) is closed before any other: with room for
// two, adopting wanted, spare, spare, wanted leaves the two wanted files open. Which files are open
// shows once every archive has been replaced: an open file still reads its old copy, a closed one
// is found changed.
TEST(DescriptorPool, ClosesSpareFilesBeforeWantedOnes) {
    TempDir dir;
    const auto pool = std::make_shared<DescriptorPool>(2);
    const auto wanted = [](std::size_t i) { return i == 0 || i == 3; };
    std::vector<std::string> paths;
    std::vector<QraReader> readers;
    for (std::size_t i = 0; i < 4; ++i) {
        paths.push_back(
            dir.write(fmt::format("a{}.qra", i), archive_holding(fmt::format("copy {}", i)))
                .string());
        auto reader = QraReader::open(paths.back());
        ASSERT_TRUE(reader);
        // Archive 2 finds the pool full with 0 and 1 and archive 3 finds it full again; both times
        // a spare file has to go. Closing the oldest file instead would leave 2 and 3 open.
        ASSERT_TRUE(reader->share_descriptors(pool, paths.back(),
                                              wanted(i) ? DescriptorPool::Prospect::wanted
                                                        : DescriptorPool::Prospect::spare));
        readers.push_back(std::move(*reader));
    }
    ASSERT_EQ(pool->open_files(), 2u);
    // Renaming a new file over the path leaves the old one intact for a descriptor that is already
    // open. Writing into the old file would change what the open readers see too.
    for (std::size_t i = 0; i < 4; ++i)
        fs::rename(dir.write(fmt::format("a{}.new", i), archive_holding("replaced")), paths[i]);
    // The open files first: reading a closed one makes room by closing another.
    for (const std::size_t i : {0U, 3U, 1U, 2U}) {
        const auto data = readers[i].get_file_by_key(kKey);
        if (wanted(i)) {
            ASSERT_TRUE(data) << data.error().text();
            EXPECT_EQ(Bytes(data->span().begin(), data->span().end()),
                      bytes_of(fmt::format("copy {}", i)));
        } else {
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error(), DatError::path_error(paths[i], IoError::file_changed()));
        }
    }
}

// What happens to an archive's file after it was mounted and closed, before it is read again.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::optional<IoError> failure; // empty: the archive reads as before
};

// GoogleTest finds this function by its name and prints a failing case with it.
void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name;
}

// Moves only the modification time, by whole seconds; the access time and the nanoseconds are put
// back as they were. A shift of 10 seconds shows even where file times are coarse.
void set_modified(const fs::path& path, std::int64_t seconds_later) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {status.st_atim,
                               {status.st_mtim.tv_sec + seconds_later, status.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void write_over(const fs::path& path, const Bytes& bytes) {
    // Opening for input as well as output keeps the stream from truncating the file, so it stays
    // the same file and is overwritten from its start.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class ChangedArchive : public testing::TestWithParam<ChangeCase> {};

// The change is made while a0 is closed, so the next read has to open the path again and compare
// what it finds with the file first shared.
TEST_P(ChangedArchive, IsReadAsBeforeOnlyWhenItIsTheSameFileUnchanged) {
    TempDir dir;
    auto shared = share(dir, 2, 1);
    // a0's file was closed when a1 was shared.
    ASSERT_EQ(shared.pool->open_files(), 1u);
    GetParam().change(shared.paths[0]);

    const auto data = shared.readers[0].get_file_by_key(kKey);
    const auto metadata = shared.readers[0].get_metadata_by_key(kKey);
    if (!GetParam().failure) {
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), bytes_of("copy 0"));
        // The 6 is the length of "copy 0".
        EXPECT_EQ(metadata, (ResourceMetadata{kFileId, 6, false}));
        return;
    }
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), DatError::path_error(shared.paths[0], *GetParam().failure));
    EXPECT_EQ(data.error().text(), fmt::format("Failed to open file at {}: {}", shared.paths[0],
                                               GetParam().failure->text()));
    // The key is claimed, so that a resolver fetches it from here and fails.
    EXPECT_EQ(metadata, (ResourceMetadata{kFileId, 0, false}));
    // The other archive is not disturbed, and the refused file is not kept open.
    EXPECT_TRUE(shared.readers[1].get_file_by_key(kKey));
    EXPECT_EQ(shared.pool->open_files(), 1u);
}

// Equal contents are not enough: a copy renamed into place is refused, and so is a file whose
// modification time alone moved. A missing file reports the system's own error instead of
// file_changed.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedArchive,
    testing::Values(ChangeCase{"untouched", [](const fs::path&) {}, std::nullopt},
                    ChangeCase{"only_read_again",
                               [](const fs::path& path) { (void)fs::file_size(path); },
                               std::nullopt},
                    ChangeCase{"replaced_by_the_same_bytes",
                               [](const fs::path& path) {
                                   // path is const and concat changes the object it is called on,
                                   // so the name is built on a copy.
                                   const fs::path aside = fs::path(path).concat(".new");
                                   fs::copy_file(path, aside);
                                   fs::rename(aside, path);
                               },
                               IoError::file_changed()},
                    ChangeCase{"rewritten_in_place_at_another_time",
                               [](const fs::path& path) {
                                   // "copy 9" is as long as "copy 0", so the text's length does
                                   // not give the change away; the time set next does.
                                   write_over(path, archive_holding("copy 9"));
                                   set_modified(path, 10);
                               },
                               IoError::file_changed()},
                    ChangeCase{"touched", [](const fs::path& path) { set_modified(path, 10); },
                               IoError::file_changed()},
                    ChangeCase{"grown",
                               [](const fs::path& path) {
                                   std::ofstream(path, std::ios::binary | std::ios::app) << "x";
                               },
                               IoError::file_changed()},
                    ChangeCase{"removed", [](const fs::path& path) { fs::remove(path); },
                               IoError::from_errno(ENOENT)}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::dat
