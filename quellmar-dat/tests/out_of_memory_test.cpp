// SPDX-License-Identifier: MIT
// Every allocation of a read, failed in turn: the read either succeeds with the right bytes
// or reports that memory ran out, and never calls the data damaged.
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/dat/archive_ordered_writer.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "read/decompress_zstd.hpp"
#include "written_archive.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::sweep_allocation_failures;

// One repeated byte compresses well, and comparing with this one value tells right bytes from
// wrong ones in the archive and zstd tests alike.
const Bytes kData(300, 'q');

TEST(DecompressZstdOutOfMemory, AFailedBufferOrContextIsNeverCalledDamage) {
    const Bytes frame = test_support::zstd_compress(kData);
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] { return decompress_zstd(frame, kData.size()); },
        [&](const tl::expected<platform::ByteBuffer, ZstdError>& result, bool injected) {
            if (!injected) {
                ASSERT_TRUE(result);
                EXPECT_EQ(test_support::bytes_of(*result), kData);
                return;
            }
            // Some allocations of zstd's context are optional; the rest must be reported.
            if (!result)
                EXPECT_EQ(result.error().failure, ZstdFailure::out_of_memory);
            else
                EXPECT_EQ(test_support::bytes_of(*result), kData);
        });
    // The output buffer and the context at least.
    EXPECT_GE(failed_runs, 2u);
}

// What an entry claims costs nothing: memory follows the bytes that are really decoded, which
// the check and the reader take a window at a time. Each archive is a few kilobytes.
TEST(EntryMemory, FollowsTheDataNotTheClaim) {
    constexpr std::uint32_t kMostBytes = 0xFFFFFFFF;
    const Bytes small = test_support::bytes_of(std::string(444, 'q'));
    struct Claim {
        const char* name;
        Bytes frame;
        std::uint32_t size;
    };
    const Claim claims[] = {
        {"header_states_fewer", test_support::zstd_compress(small), kMostBytes},
        {"frame_without_size_gives_fewer", test_support::zstd_compress_unsized(small), kMostBytes},
        {"a_gigabyte_of_zeros", test_support::zstd_frame_of_zeros(std::uint64_t{1} << 30),
         std::uint32_t{1} << 30},
        {"a_gigabyte_of_zeros_without_size",
         test_support::zstd_frame_of_zeros(std::uint64_t{1} << 30, false), std::uint32_t{1} << 30},
    };
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.name);
        auto reader = test_support::open_in_memory(test_support::QraBuilder{
            .namespaces = {
                {.label = "eor/cell",
                 .entries = {{.file_id = 1,
                              .compressed = true,
                              .payload = claim.frame,
                              .size = claim.size}}}}}.build());
        ASSERT_TRUE(reader);
        const QraEntry entry = *reader->find_entry_in_namespace("eor/cell", 1);
        const bool whole = claim.size == std::uint32_t{1} << 30;
        {
            const test_support::AllocationPeak peak;
            std::vector<ArchiveFinding> found;
            ASSERT_TRUE(ArchiveChecker().check(
                *reader, [&](ArchiveFinding&& f) { found.push_back(std::move(f)); }));
            EXPECT_EQ(found.size(), whole ? 0u : 1u);
            EXPECT_LT(peak.bytes(), std::size_t{4} << 20);
        }
        {
            const test_support::AllocationPeak peak;
            EntryReader pieces;
            pieces.start(*reader, entry);
            std::uint64_t total = 0;
            for (auto piece = pieces.next(); piece && !piece->empty(); piece = pieces.next())
                total += piece->size();
            EXPECT_EQ(total, whole ? claim.size : 0u);
            EXPECT_LT(peak.bytes(), std::size_t{4} << 20);
        }
        if (!whole) {
            // A whole copy, too, holds what the frame gives, not what the entry claims.
            const test_support::AllocationPeak peak;
            EXPECT_FALSE(reader->read_entry_data(entry));
            EXPECT_LT(peak.bytes(), std::size_t{4} << 20);
        }
    }
}

// Every allocation of a reading of an entry, failed in turn: the reading gives the data or
// reports the want of memory, and never calls the entry damaged.
TEST(EntryReaderOutOfMemory, AFailedAllocationIsNeverCalledDamage) {
    const Bytes data(std::size_t{600} << 10, 'q');
    auto reader = test_support::open_in_memory(test_support::QraBuilder{
        .namespaces = {{.label = "eor/cell",
                        .entries = {{.file_id = 1, .data = data, .compressed = true},
                                    {.file_id = 2,
                                     .compressed = true,
                                     .payload = test_support::zstd_compress_unsized(data),
                                     .size = static_cast<std::uint32_t>(data.size())}}}}}
                                                   .build());
    ASSERT_TRUE(reader);
    for (const std::uint32_t id : {1U, 2U}) {
        const QraEntry entry = *reader->find_entry_in_namespace("eor/cell", id);
        Bytes got;
        got.reserve(data.size() + EntryReader::kWindow);
        const std::size_t failed_runs = sweep_allocation_failures(
            [&] {
                got.clear();
                EntryReader pieces;
                pieces.start(*reader, entry);
                for (;;) {
                    auto piece = pieces.next();
                    if (!piece)
                        return std::pair{pieces.outcome(), piece.error().is_out_of_memory()};
                    if (piece->empty())
                        return std::pair{pieces.outcome(), false};
                    got.insert(got.end(), piece->begin(), piece->end());
                }
            },
            [&](const std::pair<EntryReader::Outcome, bool>& result, bool injected) {
                if (result.first == EntryReader::Outcome::whole) {
                    EXPECT_EQ(got, data);
                    return;
                }
                EXPECT_TRUE(injected);
                EXPECT_EQ(result.first, EntryReader::Outcome::no_memory);
                EXPECT_TRUE(result.second);
            });
        EXPECT_GE(failed_runs, 3u);
    }
}

TEST(ArchiveOutOfMemory, OpeningAndReadingReportTheFailureAsAnIoError) {
    const Bytes bytes =
        test_support::QraBuilder{
            .namespaces = {{.label = "eor/portal",
                            .entries = {{.file_id = 7, .data = kData, .compressed = true}}}}}
            .build();
    test_support::TempDir dir;
    const std::filesystem::path path = dir.write("archive.qra", bytes);
    const ResourceKey key{"eor/portal", 7};
    // The swept call opens the archive as well as reading from it, so a failure can land in either
    // stage and both must report it with the same text.
    sweep_allocation_failures(
        [&]() -> DatResult<ByteBuffer> {
            auto reader = QraReader::open(path);
            // The opening error is moved into the result type of the read, which lets one check
            // handle both stages.
            if (!reader)
                return tl::unexpected(std::move(reader.error()));
            return reader->get_file_by_key(key);
        },
        [&](const DatResult<ByteBuffer>& result, bool injected) {
            if (result)
                EXPECT_EQ(test_support::bytes_of(*result), kData);
            else
                EXPECT_EQ(result.error().text(), "IO error: Cannot allocate memory (os error 12)");
            // An injected failure may still end in success, but an error with nothing injected is
            // a failure of the test.
            EXPECT_TRUE(result || injected);
        });
}

// Each archive comes out once, in order, as opening it alone gives it or as a want of memory;
// a failure never repeats an archive or shifts the rest onto the wrong paths.
TEST(ArchiveOpenQueueOutOfMemory, EveryArchiveComesOutOnceInOrder) {
    // Of the five paths, a2 is never written and a3 has its header version set to 3; the others
    // are plain archives. Bad archives in the middle show whether the ones after them keep their
    // places.
    test_support::TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        // The path is listed before the missing archive is skipped, so the queue is still asked
        // for it and must give a result in its place.
        paths.push_back((dir.path() / ("a" + std::to_string(i) + ".qra")).native());
        if (i == 2)
            continue; // missing
        test_support::QraBuilder archive{
            .namespaces = {{.label = "eor/portal", .entries = {{.file_id = 7, .data = kData}}}}};
        if (i == 3)
            archive.header.version = 3;
        // The write takes a name relative to the directory, so the directory and one separator are
        // cut off: with a directory of "/tmp/x", six characters, "/tmp/x/a0.qra" is cut at 7 and
        // leaves "a0.qra".
        dir.write(paths.back().substr(dir.path().native().size() + 1), archive.build());
    }
    // The expected outcomes come from opening each path alone, before the sweep and with memory to
    // spare, so no error text for a2 or a3 has to be written here.
    for (const auto& path : paths) {
        auto reader = QraReader::open(path);
        expected.push_back(reader ? "open" : reader.error().text());
    }
    // Declared outside the swept call because the queue is given a pointer to it as a lookup list
    // of one.
    const ResourceKey key{"eor/portal", 7};
    std::vector<DatResult<QraReader>> got;
    // Room for all results and one too many is made ahead. Without it, push_back would allocate
    // inside the sweep, and the failure would hit the test's own vector instead of the queue.
    got.reserve(paths.size() + 1);
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            // Clearing drops the results of the previous run but keeps the reserved room.
            got.clear();
            QraOpenQueue queue(paths, {.lookups = {&key, 1}});
            // The bound lets in one result more than there are paths. A queue that repeated an
            // archive would stop at 6 and fail the count check against 5, rather than loop without
            // end.
            while (got.size() <= paths.size()) {
                auto next = queue.next();
                if (!next)
                    break;
                got.push_back(std::move(*next));
            }
            // Only the count is returned; the check below reads the results themselves from `got`,
            // which holds those of the latest run.
            return got.size();
        },
        [&](std::size_t count, bool injected) {
            ASSERT_EQ(count, paths.size());
            for (std::size_t i = 0; i < count; ++i) {
                const std::string outcome = got[i] ? "open" : got[i].error().text();
                // In a run with an injected failure, an outcome equal to the expected one passes
                // and any other must be the memory error. For the missing a2, "open" would fail,
                // since it is neither. With nothing injected, each outcome is compared with the
                // expected one.
                if (outcome != expected[i] || !injected) {
                    EXPECT_EQ(outcome, injected ? "IO error: Cannot allocate memory (os error 12)"
                                                : expected[i])
                        << "archive " << i;
                }
            }
        });
    EXPECT_GE(failed_runs, 3u);
}

// Memory that the check cannot have says nothing about the archive: the check fails with it,
// and what it found before stays exactly what a check with memory finds.
TEST(ArchiveCheckOutOfMemory, IsTheCheckFailureNeverAFinding) {
    // File id 7 is there twice under one label, and the whole archive gives a single finding, as
    // the size check below requires.
    const Bytes bytes =
        test_support::QraBuilder{
            .namespaces = {{.label = "eor/portal",
                            .entries = {{.file_id = 7, .data = kData, .compressed = true},
                                        {.file_id = 7, .data = kData},
                                        {.file_id = 9, .data = kData, .compressed = true}}}}}
            .build();
    auto reader = test_support::open_in_memory(bytes);
    ASSERT_TRUE(reader);
    std::vector<ArchiveFinding> expected;
    // Findings arrive through the callback while the check itself succeeds; a failed result means
    // that the check could not be carried out.
    ASSERT_TRUE(ArchiveChecker().check(
        *reader, [&](ArchiveFinding&& f) { expected.push_back(std::move(f)); }));
    ASSERT_EQ(expected.size(), 1u);

    // Room made ahead, so that only the checker's own allocations fail.
    std::vector<ArchiveFinding> found;
    found.reserve(expected.size());
    // The reader was opened before the sweep and is shared by the runs, so failures fall on the
    // check and not on opening.
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            found.clear();
            // A new checker for each run, so that no run can start with buffers left by an earlier
            // one and skip the allocations under test.
            ArchiveChecker checker;
            return checker.check(*reader,
                                 [&](ArchiveFinding&& f) { found.push_back(std::move(f)); });
        },
        [&](const DatResult<ArchiveCheckTotals>& result, bool injected) {
            // A check that succeeds despite an injected failure must still have delivered the
            // complete list.
            if (result) {
                EXPECT_EQ(found, expected);
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_TRUE(result.error().is_out_of_memory()) << result.error().text();
            // What was found must be a prefix of the expected list: here either nothing or the one
            // finding. The min keeps the range inside `expected` when too much was found: two
            // findings are compared with a vector of one, which fails cleanly instead of running
            // past the end.
            EXPECT_EQ(found, std::vector(expected.begin(),
                                         expected.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                found.size(), expected.size()))));
        });
    // The index block, the payload and output buffers, and zstd's context at least.
    EXPECT_GE(failed_runs, 4u);
}

TEST(ChatPoseTableOutOfMemory, DecodingReportsTheFailureAsItsRoot) {
    const Bytes table =
        test_support::ChatPoseTableBuilder{
            .tokens = {{"wave", "Wave"}, {"bow", "Bow"}},
            .poses = {{"Wave", "You wave.", "He waves."}, {"Bow", "You bow.", "He bows."}}}
            .build();
    sweep_allocation_failures(
        [&] {
            // Made anew in each run because reading moves its position; a reader kept between runs
            // would begin the next one where the last had stopped.
            platform::BinaryReader reader(table);
            return ChatPoseTable::read(reader);
        },
        [&](const tl::expected<ChatPoseTable, platform::BinReadError>& result, bool injected) {
            // A success, with or without an injected failure, must hold both entries in both maps,
            // so a partly filled table cannot pass.
            if (result) {
                EXPECT_EQ(result->chat_pose_hash.size(), 2u);
                EXPECT_EQ(result->chat_emote_hash.size(), 2u);
                return;
            }
            EXPECT_TRUE(injected);
            // Comparing the root checks the underlying cause alone, whatever context the error has
            // gathered on its way up.
            EXPECT_EQ(result.error().root(),
                      platform::BinReadError::Root(platform::IoError::out_of_memory()));
        });
}

// Every allocation of a write, on every thread, failed in turn: the write either makes the
// whole archive or reports that memory ran out, and then leaves no file behind.
TEST(QraWriterOutOfMemory, AFailedAllocationOnAnyThreadFailsTheWriteAndLeavesNoFile) {
    test_support::TempDir dir;
    const std::filesystem::path source =
        dir.write("source", testing_fixture::sample_data(1, 20000, true));
    const std::filesystem::path target = dir.path() / "out.qra";
    std::vector<Bytes> data;
    for (std::uint32_t id = 0; id < 4; ++id)
        data.push_back(testing_fixture::sample_data(id, 3000, id % 2 == 0));
    const std::size_t failed_runs = sweep_allocation_failures(
        [&]() -> DatResult<QraWriteTotals> {
            QraWriter writer({.jobs = 3});
            for (std::uint32_t id = 0; id < 4; ++id) {
                // The test's own copy may be the allocation that fails.
                auto copy = platform::ByteBuffer::try_uninitialized(data[id].size());
                if (!copy)
                    return tl::unexpected(DatError(platform::IoError::out_of_memory()));
                std::copy(data[id].begin(), data[id].end(), copy->data());
                auto added = writer.add("eor/portal", id, std::move(*copy));
                if (!added)
                    return tl::unexpected(std::move(added.error()));
            }
            if (auto added = writer.add_file("eor/cell", 9, source); !added)
                return tl::unexpected(std::move(added.error()));
            if (auto added = writer.add_file("eor/cell", 10, source); !added)
                return tl::unexpected(std::move(added.error()));
            return writer.finish(target);
        },
        [&](const DatResult<QraWriteTotals>& result, bool injected) {
            if (result) {
                EXPECT_EQ(testing_fixture::check_findings(target), std::vector<std::string>{});
                std::filesystem::remove(target);
            } else {
                EXPECT_TRUE(injected);
                EXPECT_EQ(result.error().text(), "IO error: Cannot allocate memory (os error 12)");
            }
            EXPECT_EQ(testing_fixture::names_in(dir.path()), std::vector<std::string>{"source"});
        });
    EXPECT_GE(failed_runs, 20u);
}

// The data of entries given as files is read as each is written: the memory held at once is
// a few entries' worth, not the sum of them all.
TEST(QraWriterOutOfMemory, MemoryGrowsWithTheLargestEntryNotWithTheTotal) {
    test_support::TempDir dir;
    constexpr std::size_t kEntrySize = 256 << 10;
    QraWriter writer({.jobs = 2});
    for (std::uint32_t id = 0; id < 128; ++id)
        ASSERT_TRUE(
            writer.add_file("eor/portal", id,
                            dir.write("sources/" + std::to_string(id),
                                      testing_fixture::sample_data(id, kEntrySize, id % 2 == 0))));
    const test_support::AllocationPeak peak;
    ASSERT_TRUE(writer.finish(dir.path() / "out.qra"));
    // 32 MiB in all; the peak is the output buffer, zstd's contexts and a few entries.
    EXPECT_LT(peak.bytes(), std::size_t{12} << 20);
}

// An entry read from a file costs the writer a small record and the file's name, not a path
// object per entry: a tree of hundreds of thousands of files fits in a few dozen megabytes.
TEST(QraWriterOutOfMemory, AnEntryFromAFileCostsLessThan128Bytes) {
    test_support::TempDir dir;
    const std::filesystem::path file =
        dir.write("eor/cell/0D000001", testing_fixture::sample_data(1, 100, true));
    constexpr std::uint32_t kEntries = 100000;
    QraWriter writer;
    const test_support::AllocationPeak peak;
    for (std::uint32_t id = 0; id < kEntries; ++id)
        ASSERT_TRUE(writer.add_file("eor/cell", id, file));
    EXPECT_LT(peak.bytes(), std::size_t{kEntries} * 128); // a std::filesystem::path alone is ~500
}

// The archive that an ordered write copies from: entries with payloads of their own, and two
// that share one.
std::shared_ptr<const QraReader> ordered_source(const test_support::TempDir& dir) {
    std::vector<test_support::QraTestEntry> entries;
    for (std::uint32_t id = 0; id < 6; ++id)
        entries.push_back({.file_id = id,
                           .data = testing_fixture::sample_data(id, 2000, true),
                           .compressed = id % 2 == 0});
    const std::filesystem::path path = dir.write(
        "source.qra",
        test_support::QraBuilder{.namespaces = {{.label = "eor/cell", .entries = entries}}}
            .build());
    auto opened = QraReader::open(path);
    EXPECT_TRUE(opened);
    return std::make_shared<const QraReader>(std::move(*opened));
}

TEST(QraOrderedWriterOutOfMemory, AFailedAllocationFailsTheWriteAndLeavesNoFile) {
    test_support::TempDir dir;
    const auto source = ordered_source(dir);
    const std::filesystem::path target = dir.path() / "out.qra";
    const std::size_t failed_runs = sweep_allocation_failures(
        [&]() -> DatResult<QraWriteTotals> {
            auto writer = QraOrderedWriter::create(target);
            if (!writer)
                return tl::unexpected(std::move(writer.error()));
            for (const char* label : {"eor/text", "eor/sound"})
                if (auto declared = writer->declare_namespace(label); !declared)
                    return tl::unexpected(std::move(declared.error()));
            for (const char* label : {"eor/cell", "eor/portal"})
                for (std::uint32_t id = 0; id < 6; ++id) {
                    const QraEntry entry = *source->find_entry_in_namespace("eor/cell", id);
                    if (auto added = writer->add_stored(label, id, {source, entry}); !added)
                        return tl::unexpected(std::move(added.error()));
                }
            return writer->finish();
        },
        [&](const DatResult<QraWriteTotals>& result, bool injected) {
            if (result) {
                EXPECT_EQ(testing_fixture::check_findings(target), std::vector<std::string>{});
                std::filesystem::remove(target);
            } else {
                EXPECT_TRUE(injected);
                EXPECT_EQ(result.error().text(), "IO error: Cannot allocate memory (os error 12)");
            }
            EXPECT_EQ(testing_fixture::names_in(dir.path()),
                      std::vector<std::string>{"source.qra"});
        });
    EXPECT_GE(failed_runs, 10u);
}

// The index records go to a scratch file as they come: a hundred thousand entries cost no
// more memory than a few.
TEST(QraOrderedWriterOutOfMemory, MemoryDoesNotGrowWithTheNumberOfEntries) {
    test_support::TempDir dir;
    const auto source = ordered_source(dir);
    const QraEntry entry = *source->find_entry_in_namespace("eor/cell", 1);
    const test_support::AllocationPeak peak;
    auto writer = QraOrderedWriter::create(dir.path() / "out.qra");
    ASSERT_TRUE(writer);
    for (std::uint32_t id = 0; id < 100000; ++id) // 6 MB of index records
        ASSERT_TRUE(writer->add_stored("eor/cell", id, {source, entry}));
    ASSERT_TRUE(writer->finish());
    // The output's buffer and the records' buffer, a megabyte each, and the payload buffer.
    EXPECT_LT(peak.bytes(), std::size_t{3} << 20);
}

} // namespace
} // namespace quellmar::dat
