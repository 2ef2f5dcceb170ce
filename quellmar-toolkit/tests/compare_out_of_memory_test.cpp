// SPDX-License-Identifier: MIT
// Allocation failures in the comparisons: on the calling thread, on a listing's own thread,
// and with the listings on the calling thread because no thread could be started. Each run
// either gives the whole answer or a failure that says memory ran out; nothing is thrown, and
// no key is called different for want of memory.
#include "compare/key_stream.hpp"
#include "layered_fixture.hpp"
#include "listing/merged_listing_or_throw.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/conflicts.hpp"
#include "quellmar/toolkit/content_diff.hpp"
#include "quellmar/toolkit/extract.hpp"
#include "quellmar/toolkit/report.hpp"
#include "thread_refusal.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

using test_support::AllocationFailure;
using test_support::bytes_of;
using test_support::sweep_allocation_failures;
using testing_fixture::mounted_in_memory;
using testing_fixture::ScopedThreadRefusal;

// Repeats a comparison with its allocations failing in turn and sorts the outcomes: an error whose
// report names memory, a result with read errors recorded beside it, or the full expected answer.
// The archives are built once and shared by all runs of a sweep, while a recorder that the
// comparison calls back is emptied when a run starts and read by the check after it. Each sweep
// ends with a lower bound on failed runs, since one that hit nothing would otherwise pass. The key
// stream test has its own loop because the failure must be set on another thread. The last test
// measures peak memory instead.
constexpr std::string_view kOutOfMemory = "Cannot allocate memory (os error 12)";

bool says_out_of_memory(const platform::ErrorChain& error) {
    // Searches the rendering of the whole error chain, because the words may stand in a cause
    // below the outermost message.
    return platform::render_failure_report(error).find(kOutOfMemory) != std::string::npos;
}

// Old: 1 "one", 2 "two" (compressed), 3 "three" in a.qra; new: 1 "one", 2 "TWO", 4 "four" in
// a.qra and 2 again in b.qra, hidden.
std::vector<MountedArchive> old_content() {
    return {mounted_in_memory("a.qra", {{.file_id = 1, .data = bytes_of("one")},
                                        {.file_id = 2, .data = bytes_of("two"), .compressed = true},
                                        {.file_id = 3, .data = bytes_of("three")}})};
}
// The order of the vector decides which copy is served: a.qra comes first, so its "TWO" wins over
// the "two" in b.qra. "TWO" and the old "two" have the same size, so only their bytes tell them
// apart. Key 1 holds the old bytes but is compressed here, so it is equal only after
// decompression.
std::vector<MountedArchive> new_content() {
    return {mounted_in_memory("a.qra", {{.file_id = 1, .data = bytes_of("one"), .compressed = true},
                                        {.file_id = 2, .data = bytes_of("TWO"), .compressed = true},
                                        {.file_id = 4, .data = bytes_of("four")}}),
            mounted_in_memory("b.qra", {{.file_id = 2, .data = bytes_of("two")}})};
}

// For runs that succeed but recorded read errors on the way; one text that names memory is enough.
bool any_says_out_of_memory(const std::vector<std::string>& texts) {
    return std::ranges::any_of(texts, [](const std::string& text) {
        return text.find(kOutOfMemory) != std::string::npos;
    });
}

// "id what" per difference; the texts of the read errors apart.
class DiffRecorder final : public ContentDiffObserver {
public:
    // A key with a read error leaves no line here, so this list can be held to the full answer
    // only while errors is empty.
    std::vector<std::string> seen;
    std::vector<std::string> errors;

    // The words "old" and "new" bring their own trailing space, which the expected strings must
    // keep: a key with only an old copy gives "3 old ", one whose data changed gives "2 old new
    // data".
    void difference(const KeyDifference& d) override {
        if (d.read_error)
            errors.push_back(d.read_error->error.text());
        else
            seen.push_back(fmt::format("{} {}{}{}", d.file_id, d.old_copy ? "old " : "",
                                       d.new_copy ? "new " : "", d.data_changed ? "data" : ""));
    }
    void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                           std::uint32_t) override {
        // No expected list holds this line, so an unexpected order report makes the comparison of
        // seen fail.
        seen.emplace_back("out of order");
    }
    void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError& error) override {
        // Index errors share the list with payload errors, so a single emptiness check covers
        // both.
        errors.push_back(error.text());
    }
};

// The parameter is true when threads are refused, which moves both listings onto the calling
// thread.
class ContentDiffOutOfMemory : public testing::TestWithParam<bool> {};

// The calling thread's allocations fail in turn; with the threads refused, those of both
// listings too.
TEST_P(ContentDiffOutOfMemory, EveryAllocationFailureIsReportedNeverThrown) {
    const std::vector<MountedArchive> old_archives = old_content();
    const std::vector<MountedArchive> new_archives = new_content();
    // Key 1 is listed with both copies but without "data", because its bytes are equal. It still
    // counts as changed, which is why the summary below expects changed = 2, for keys 1 and 2,
    // beside one removed (3) and one added (4).
    const std::vector<std::string> whole{"1 old new ", "2 old new data", "3 old ", "4 new "};
    // Held in an optional so that the refusal can depend on the parameter and still last for the
    // whole sweep; inside the if it would end before the first run.
    std::optional<ScopedThreadRefusal> refusal;
    if (GetParam())
        refusal.emplace();

    DiffRecorder recorder;
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            // The recorder outlives the runs, so without this reset the lines and errors of one
            // run would be judged as part of the next.
            recorder = {};
            return diff_content(old_archives, new_archives, true, recorder);
        },
        [&](const auto& summary, bool injected) {
            if (!summary) {
                // A run without an injected failure has to succeed, so an error unrelated to
                // memory cannot pass as an expected one.
                EXPECT_TRUE(injected);
                EXPECT_TRUE(says_out_of_memory(summary.error()))
                    << platform::render_failure_report(summary.error());
                return;
            }
            // Such a run is not held to the whole answer. If the index of the new a.qra were
            // unread, for example, key 2 would be known only from b.qra, whose "two" equals the
            // old data.
            if (!recorder.errors.empty()) {
                // An index block or a payload that could not be had is reported, with why.
                EXPECT_TRUE(injected);
                EXPECT_TRUE(any_says_out_of_memory(recorder.errors));
                return;
            }
            EXPECT_EQ(*summary, (ContentDiffSummary{.added = 1, .removed = 1, .changed = 2}));
            EXPECT_EQ(recorder.seen, whole);
        });
    // The checks above also hold when nothing fails; this bound shows that the failures really
    // reached the comparison.
    EXPECT_GE(failed_runs, 10u);
}

INSTANTIATE_TEST_SUITE_P(Listings, ContentDiffOutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& case_info) {
                             // The test names are built from these words, so they may hold only
                             // letters, digits and underscores.
                             return std::string(case_info.param ? "OnTheCallingThread"
                                                                : "OnTheirOwnThreads");
                         });

// The allocations of the listing's own thread fail in turn: the stream ends and says so, and
// nothing escapes the thread.
TEST(KeyStreamOutOfMemory, AFailureOnTheListingThreadEndsTheStreamAndSaysSo) {
    const std::vector<MountedArchive> archives = new_content();
    std::size_t cut_short = 0;
    // Each pass fails a later allocation, and the loop has no fixed end: it stops at the first
    // index that the listing completes without reaching.
    for (std::size_t index = 0;; ++index) {
        bool injected = false;
        std::vector<std::uint32_t> ids;
        DiffRecorder reports;
        {
            KeyStream stream(
                [&](ListingObserver& observer) {
                    // Created inside the lambda because the stream runs it on the listing's
                    // thread, whose allocations are the ones to fail.
                    const AllocationFailure failure(index);
                    list_merged_or_throw(archives, ListingFilter{}, observer);
                    // Reached only when the listing returns. If it throws, injected stays false
                    // although the failure did happen, so ran_out_of_memory() has to be asked
                    // before injected is used to end the loop.
                    injected = failure.injected();
                },
                KeyStream::Side::new_content);
            // The id is copied before pop(), and the key is fetched again with peek() after it, so
            // no pointer to a popped key is used.
            for (const ServedKey* key = stream.peek(); key != nullptr; key = stream.peek()) {
                ids.push_back(key->file_id);
                stream.pop();
            }
            // Confirms that the listing really had its own thread; on the calling thread this test
            // would cover the wrong case.
            EXPECT_FALSE(stream.listed_here());
            // The ids gathered so far may be only a part, so they are not compared. This pass also
            // skips the injected check below, which would mistake it for the run without a
            // failure.
            if (stream.ran_out_of_memory()) {
                ++cut_short;
                continue;
            }
            stream.report(reports);
        }
        // The flag is written on the listing's thread, so it is read only after the inner block
        // has destroyed the stream.
        if (!injected) {
            EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 4}));
            EXPECT_TRUE(reports.errors.empty());
            break;
        }
        // Otherwise the listing met the failure itself: every key, or an index left unread for
        // want of memory.
        if (ids != std::vector<std::uint32_t>{1, 2, 4}) {
            // Needed only when keys are missing. With a.qra unread the ids are just 2, while an
            // unread b.qra still leaves 1, 2, 4, because its only key is hidden anyway.
            EXPECT_TRUE(any_says_out_of_memory(reports.errors)) << index;
        }
    }
    // Shows that some failures ended the stream itself, rather than all being absorbed by the
    // listing as unread indexes.
    EXPECT_GE(cut_short, 3u);
}

class ConflictRecorder final : public ConflictObserver {
public:
    std::vector<std::string> seen;
    std::vector<std::string> errors;

    // Unlike DiffRecorder, this keeps the line of a key even when a copy could not be read, and
    // adds the error beside it. The line is the id and then one word per copy, as in "2 identical
    // differs identical".
    void conflict(const KeyConflict& c) override {
        std::string line = fmt::format("{}", c.key.file_id);
        for (const CopyContent content : c.content)
            line += fmt::format(" {}", copy_content_text(content));
        seen.push_back(std::move(line));
        if (c.read_error)
            errors.push_back(c.read_error->error.text());
    }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {
        seen.emplace_back("out of order");
    }
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError& error) override {
        errors.push_back(error.text());
    }
};

TEST(ConflictsOutOfMemory, EveryAllocationFailureIsReportedNeverThrown) {
    std::vector<MountedArchive> archives = old_content();
    // Puts both sides in one stack, in the order old a.qra, new a.qra, new b.qra, so the old
    // copies win wherever a key occurs twice.
    for (MountedArchive& archive : new_content())
        archives.push_back(std::move(archive));

    ConflictRecorder recorder;
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            recorder = {};
            return find_conflicts(archives, true, recorder);
        },
        [&](const auto& summary, bool injected) {
            if (!summary) {
                EXPECT_TRUE(injected);
                EXPECT_TRUE(says_out_of_memory(summary.error()))
                    << platform::render_failure_report(summary.error());
                return;
            }
            if (!recorder.errors.empty()) {
                EXPECT_TRUE(injected);
                EXPECT_TRUE(any_says_out_of_memory(recorder.errors));
                return;
            }
            // The first word is the winner, which counts as identical to itself. Key 2 holds
            // "two", "TWO", "two" down the stack, hence the middle "differs". Keys 3 and 4 have a
            // single copy each and so are no conflict.
            EXPECT_EQ(recorder.seen, (std::vector<std::string>{
                                         "1 identical identical",
                                         "2 identical differs identical",
                                     }));
        });
    EXPECT_GE(failed_runs, 10u);
}

// The report's two passes: either the whole report, the same as without a failure, or a
// failure that says memory ran out.
TEST(ReportOutOfMemory, EveryAllocationFailureIsReportedNeverThrown) {
    MountedContent layers{.mounted_from = "content", .archives = old_content()};
    for (MountedArchive& archive : new_content())
        layers.archives.push_back(std::move(archive));
    // Made before any failure is injected, so it can serve as the reference for every run of the
    // sweep.
    const auto whole = report_layers(layers, {}, {});
    ASSERT_TRUE(whole);
    const std::string expected = report_json(*whole);
    const std::size_t failed_runs =
        sweep_allocation_failures([&] { return report_layers(layers, {}, {}); },
                                  [&](const auto& report, bool injected) {
                                      if (!report) {
                                          EXPECT_TRUE(injected);
                                          EXPECT_TRUE(says_out_of_memory(report.error()))
                                              << platform::render_failure_report(report.error());
                                          return;
                                      }
                                      // There is no exception for unread indexes here: a layer
                                      // report that comes back at all has to match the reference
                                      // text.
                                      EXPECT_EQ(report_json(*report), expected);
                                  });
    EXPECT_GE(failed_runs, 10u);

    const MountedContent old_side{.mounted_from = "old", .archives = old_content()};
    const MountedContent new_side{.mounted_from = "new", .archives = new_content()};
    const auto diff = report_diff(old_side, new_side, {});
    ASSERT_TRUE(diff);
    const std::string expected_diff = report_json(*diff);
    const std::size_t failed_diffs =
        sweep_allocation_failures([&] { return report_diff(old_side, new_side, {}); },
                                  [&](const auto& report, bool injected) {
                                      if (!report) {
                                          EXPECT_TRUE(injected);
                                          EXPECT_TRUE(says_out_of_memory(report.error()))
                                              << platform::render_failure_report(report.error());
                                          return;
                                      }
                                      // The diff report may come back with an index unread, and
                                      // must then say so through this flag. Its content is
                                      // incomplete and is not compared.
                                      if (report->index_read_failed) {
                                          EXPECT_TRUE(injected);
                                          return;
                                      }
                                      EXPECT_EQ(report_json(*report), expected_diff);
                                  });
    EXPECT_GE(failed_diffs, 10u);
}

// Entries of 64 MiB each, which every verb reads a window at a time: the memory held at once
// is a few windows and a zstd decoder (its window of 2 MiB) for each reader, whatever the
// entries hold.
TEST(EntryDataMemory, IsAFewWindowsWhateverTheEntriesHold) {
    constexpr std::uint32_t kSize = std::uint32_t{64} << 20;
    const auto zeros = [&](std::uint32_t id) {
        // The payload is a ready-made frame and the size is only declared, so the test never holds
        // the 64 MiB of data itself.
        return test_support::QraTestEntry{.file_id = id,
                                          .compressed = true,
                                          .payload = test_support::zstd_frame_of_zeros(kSize),
                                          .size = kSize};
    };
    const std::vector<MountedArchive> archives{
        mounted_in_memory("a.qra", {zeros(1), zeros(2), zeros(3), zeros(4)}),
        mounted_in_memory("b.qra", {zeros(1), zeros(2)})};
    // Each check multiplies this by its number of readers: 4 jobs may hold 16 MiB and a comparison
    // of two copies 8 MiB, both far below a single entry of 64 MiB.
    constexpr std::size_t kBound = std::size_t{4} << 20; // a reader's
    {
        const test_support::TempDir dir;
        // Constructed after the archives and the directory, so that the measurement begins with
        // the extraction and not with the fixtures.
        const test_support::AllocationPeak peak;
        const auto extracted = extract_content(archives, dir.path() / "tree", {.jobs = 4});
        ASSERT_TRUE(extracted) << platform::render_failure_report(extracted.error());
        // Only the served copies are written: keys 1 to 4 from a.qra make 4 times 64 MiB, and the
        // two hidden copies in b.qra add nothing.
        EXPECT_EQ(extracted->bytes, std::uint64_t{4} * kSize);
        EXPECT_LT(peak.bytes(), 4 * kBound);
    }
    {
        DiffRecorder recorder;
        const test_support::AllocationPeak peak;
        // Takes two one-archive views of the same vector, a.qra as the old side and b.qra as the
        // new, so keys 3 and 4 exist only in the old one.
        ASSERT_TRUE(diff_content({archives.data(), 1}, {archives.data() + 1, 1}, true, recorder));
        EXPECT_EQ(recorder.seen,
                  (std::vector<std::string>{"1 old new ", "2 old new ", "3 old ", "4 old "}));
        EXPECT_LT(peak.bytes(), 2 * kBound);
    }
    {
        ConflictRecorder recorder;
        const test_support::AllocationPeak peak;
        ASSERT_TRUE(find_conflicts(archives, true, recorder));
        EXPECT_EQ(recorder.seen,
                  (std::vector<std::string>{"1 identical identical", "2 identical identical"}));
        EXPECT_LT(peak.bytes(), 2 * kBound);
    }
}

} // namespace
} // namespace quellmar::toolkit
