// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/test_support/page_cache.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::QraBuilder;
using test_support::QraTestEntry;

// An archive with one namespace of `count` entries, ids 1, 2, ...
QraBuilder archive_of(std::string label, std::uint32_t count) {
    std::vector<QraTestEntry> entries;
    for (std::uint32_t id = 1; id <= count; ++id)
        entries.push_back({.file_id = id});
    return {.namespaces = {{.label = std::move(label), .entries = std::move(entries)}}};
}

// What opening `path` gives, as text: the namespaces and their sizes, or the error.
std::string outcome(const DatResult<QraReader>& reader) {
    if (!reader)
        return "error: " + reader.error().text();
    std::string text;
    for (const NamespaceSpan& span : reader->namespace_spans())
        text += fmt::format("{}[{}] ", span.namespace_.as_str(), span.entry_count);
    return text;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// More archives than the queue keeps in flight, some damaged, some missing, half of them out
// of memory: the queue hands out what QraReader::open returns for each, in order.
class ManyArchives : public testing::Test {
protected:
    void SetUp() override {
        for (std::uint32_t i = 0; i < 300; ++i) {
            const std::string name = fmt::format("a{:03}.qra", i);
            paths.push_back((dir.path() / name).native());
            if (i % 11 == 5)
                continue; // missing
            QraBuilder archive = archive_of(i % 2 == 0 ? "eor/portal" : "eor/cell", i + 1);
            if (i % 7 == 3)
                archive.header.version = 3;
            dir.write(name, archive.build());
        }
    }

    test_support::TempDir dir;
    std::vector<std::string> paths;
};

TEST_F(ManyArchives, ComeOutInOrderAsOpeningEachAloneGivesThem) {
    std::vector<std::string> expected;
    for (const auto& path : paths)
        expected.push_back(outcome(QraReader::open(path)));
    for (std::uint32_t i = 0; i < paths.size(); i += 2)
        static_cast<void>(test_support::evict_from_page_cache(paths[i]));

    const ResourceKey key{"eor/portal", 7};
    QraOpenQueue queue(paths, {.lookups = {&key, 1}});
    std::vector<std::string> got;
    while (auto reader = queue.next())
        got.push_back(outcome(*reader));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(expected[1], "eor/cell[2] ");
    EXPECT_EQ(expected[3], "error: Unsupported version: 3");
    EXPECT_EQ(expected[5].rfind("error: Failed to open file at ", 0), 0u) << expected[5];
}

TEST_F(ManyArchives, StoppingEarlyClosesTheArchivesInFlight) {
    const std::size_t before = open_descriptors();
    std::vector<DatResult<QraReader>> kept;
    {
        QraOpenQueue queue(paths);
        for (int i = 0; i < 10; ++i)
            kept.push_back(std::move(*queue.next()));
        EXPECT_GT(open_descriptors(), before + 10);
    }
    std::size_t open = 0;
    for (const auto& reader : kept)
        open += reader.has_value();
    EXPECT_EQ(open_descriptors(), before + open);
}

// Opening one at a time and keeping every archive open, the limit on descriptors is reached
// at one archive; the queue, though it opens archives ahead, reaches it at the same one, and
// the damaged archives before it (whose descriptors are given back) do not move it.
TEST_F(ManyArchives, RunOutOfDescriptorsAtTheSameArchiveAsOpeningOneAtATime) {
    const auto opened_under_limit = [&](auto open_next) {
        const test_support::ScopedOpenFileLimit limit(
            static_cast<std::uint64_t>(test_support::lowest_free_descriptor()) + 40);
        std::vector<DatResult<QraReader>> kept;
        std::vector<std::string> outcomes;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            kept.push_back(open_next(i));
            outcomes.push_back(outcome(kept.back()));
            if (!kept.back() && kept.back().error().kind() == DatErrorKind::PathError &&
                kept.back().error().path_failure().source.is_out_of_file_descriptors())
                break;
        }
        return outcomes;
    };
    const auto one_at_a_time =
        opened_under_limit([&](std::size_t i) { return QraReader::open(paths[i]); });
    ASSERT_LT(one_at_a_time.size(), paths.size());
    EXPECT_GT(one_at_a_time.size(), 40u);

    QraOpenQueue queue(paths);
    EXPECT_EQ(opened_under_limit([&](std::size_t) { return std::move(*queue.next()); }),
              one_at_a_time);
}

TEST(ArchiveOpenQueue, NoPathsGiveNothing) {
    QraOpenQueue queue({});
    EXPECT_FALSE(queue.next());
}

// An archive whose pages were not in memory has the index span of a key to be looked up
// read ahead once it is open; the lookup finds the same entry either way.
TEST(ArchiveOpenQueue, ReadsAheadTheIndexPagesOfTheLookupsToCome) {
    test_support::TempDir dir;
    // 2,000 entries: a 120,000-byte span, 30 pages.
    const auto image = archive_of("eor/portal", 2000).image();
    const auto path = dir.write("cold.qra", image.bytes);
    if (!test_support::evict_from_page_cache(path))
        GTEST_SKIP() << "the page cache keeps files of " << dir.path() << " in memory";
    const std::uint64_t index_offset = image.index_position;
    // Opening alone reads the header and metadata but leaves the span on the disk: what the
    // queue brings in below is its own doing.
    ASSERT_TRUE(QraReader::open(path));
    if (test_support::in_page_cache(path, index_offset, 2000 * QraEntry::kSize))
        GTEST_SKIP() << "the kernel's own read-ahead brings the whole span in";
    ASSERT_TRUE(test_support::evict_from_page_cache(path));

    const std::vector<std::string> paths{path.native()};
    const ResourceKey key{"eor/portal", 1999};
    QraOpenQueue queue(paths, {.lookups = {&key, 1}});
    auto reader = std::move(*queue.next());
    ASSERT_TRUE(reader) << reader.error().text();

    // The hint only starts the reads: wait for them, up to ten seconds.
    bool read_ahead = false;
    for (int wait = 0; wait < 1000 && !read_ahead; ++wait) {
        read_ahead = test_support::in_page_cache(path, index_offset, 2000 * QraEntry::kSize);
        if (!read_ahead)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(read_ahead);
    auto entry = reader->find_entry_in_namespace("eor/portal", 1999);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->file_id, 1999u);
}

} // namespace
} // namespace quellmar::dat
