// SPDX-License-Identifier: MIT
#include "quellmar/platform/path_display.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/content_check.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::toolkit {

namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;

// Writes archives to a temporary directory, runs check_content on them and examines which findings
// arrive, in what order and with what totals. Most tests go through check(), which gathers the
// findings until the archive they belong to is handed over and so also verifies that archives do
// not interleave. The fixtures have a known number of faults, which the tests multiply by the
// number of archives. Runs with other numbers of workers and other splits are then held against
// each other or against fixed positions.
QraTestEntry stored(std::uint32_t id) {
    return {.file_id = id, .data = bytes_of("data")};
}

// An archive with `labels.size()` namespaces of three entries each.
test_support::Bytes archive(const std::vector<std::string>& labels) {
    // The ids start again at 1 in every namespace, which is no fault, since order matters only
    // within a span. The number of labels sets the number of entries: three labels give nine.
    QraBuilder builder;
    for (const std::string& label : labels)
        builder.namespaces.push_back(
            {.label = label, .entries = {stored(1), stored(2), stored(3)}});
    return builder.build();
}

// An archive with faults at several places of one span.
test_support::Bytes damaged() {
    QraTestEntry broken{
        .file_id = 6, .data = bytes_of("x"), .compressed = true, .payload = bytes_of("garbage!")};
    // The ids run 4, 2, 2, 6, 8, 9, 1 and hold three order faults: the step down from 4 to 2, the
    // repeated 2 and the step down from 9 to 1. With the undecodable payload of entry 6 that makes
    // four errors, of which three remain when payloads are not read.
    return QraBuilder{.namespaces = {{.label = "eor/cell",
                                      .entries = {stored(4), stored(2), stored(2), broken,
                                                  stored(8), stored(9), stored(1)}}}}
        .build();
}

// One archive as the check handed it over: its findings, then the archive itself.
struct ArchiveRun {
    std::string path;
    // Stays false for an archive that could not be opened; its one finding then tells why.
    bool opened = false;
    std::vector<dat::ArchiveFinding> findings;
    dat::ArchiveCheckTotals totals;
};

struct CheckRun {
    std::vector<ArchiveRun> archives;
    ContentCheckSummary summary;
    platform::ProgressSnapshot progress;
};

CheckRun check(const std::vector<fs::path>& paths, ContentCheckOptions options) {
    CheckRun run;
    // Findings arrive before the archive they belong to, so they wait here until on_archive takes
    // them.
    std::vector<dat::ArchiveFinding> pending;
    std::string pending_path;
    platform::ProgressCounters progress;
    // The options are taken by value so that this pointer to a local can be set without touching
    // the caller's. It is valid only until check() returns.
    options.progress = &progress;
    auto summary = check_content(
        paths, options,
        {.on_finding =
             [&](const CheckedArchive& a, dat::ArchiveFinding&& f) {
                 // A finding that is still waiting means its archive has not been handed over, so
                 // the next one must name the same path.
                 if (!pending.empty()) {
                     EXPECT_EQ(a.path, pending_path) << "findings of two archives interleave";
                 }
                 pending_path = a.path;
                 pending.push_back(std::move(f));
             },
         .on_archive =
             [&](const CheckedArchive& a) {
                 if (!pending.empty()) {
                     EXPECT_EQ(a.path, pending_path);
                 }
                 run.archives.push_back({a.path, a.opened, std::move(pending), a.totals});
                 // The vector has just been moved from; clearing it gives it a known empty state
                 // for the next archive.
                 pending.clear();
             }});
    run.progress = platform::snapshot(progress);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().message());
    // After a failure the summary keeps its default values, and the caller's own checks on the
    // counts then fail as well.
    if (summary)
        run.summary = *summary;
    return run;
}

std::vector<std::string> paths_of(const CheckRun& run) {
    std::vector<std::string> paths;
    for (const ArchiveRun& a : run.archives)
        paths.push_back(a.path);
    return paths;
}

TEST(ContentCheck, ArchivesComeInMountOrderWithFailuresLastAndPathsInTheOrderGiven) {
    test_support::TempDir dir;
    dir.write("content/a.qra", archive({"eor/cell"}));
    dir.write("content/b.qra", archive({"eor/cell", "eor/portal", "eor/text"}));
    dir.write("content/c.qra", bytes_of("not an archive"));
    dir.write("content/d.qra", archive({"eor/cell", "eor/portal", "eor/text"}));
    dir.write("content/notes.txt", bytes_of("skipped"));
    const fs::path single = dir.write("single.qra", archive({"eor/sound"}));
    const fs::path content = dir.path() / "content";

    // The second path is given without its extension and has to resolve to single.qra.
    const CheckRun run = check({content, dir.path() / "single"}, {.jobs = 2});
    const auto shown = [](const fs::path& p) { return platform::display_path(p); };
    // Within the directory the archives with three namespaces come first, b before d, then a with
    // one, and c last because it does not open. The single archive still follows c, since the
    // failures go last only among the archives of their own path.
    EXPECT_EQ(paths_of(run),
              (std::vector{shown(content / "b.qra"), shown(content / "d.qra"),
                           shown(content / "a.qra"), shown(content / "c.qra"), shown(single)}));
    const ArchiveRun& failed = run.archives[3];
    EXPECT_FALSE(failed.opened);
    ASSERT_EQ(failed.findings.size(), 1u);
    EXPECT_EQ(failed.findings[0].text, dat::QraReader::open(content / "c.qra").error().text());
    // The fault concerns the archive as a whole, so there is no entry position to give.
    EXPECT_EQ(failed.findings[0].position, std::nullopt);
    EXPECT_EQ(run.summary.archives, 5u);
    EXPECT_EQ(run.summary.failed_to_open, 1u);
    // The factors are the namespaces of b, d, a and single, which makes 24 entries. The archive
    // that failed to open adds none, although it is counted among the five archives and in the
    // progress units.
    EXPECT_EQ(run.summary.totals.entries, 3u * (3 + 3 + 1 + 1));
    EXPECT_EQ(run.summary.totals.errors, 1u);
    EXPECT_EQ(run.progress.units_done, 5u);
    EXPECT_EQ(run.progress.units_total, 5u);
    EXPECT_EQ(run.progress.bytes_done, run.summary.totals.bytes_read);
}

// Any number of workers, any split of an archive between them: the same findings in the same
// order, and the same totals.
TEST(ContentCheck, TheResultIsTheSameForEveryNumberOfJobs) {
    test_support::TempDir dir;
    dir.write("content/a.qra", damaged());
    dir.write("content/b.qra", archive({"eor/cell", "eor/portal"}));
    dir.write("content/c.qra", damaged());
    const std::vector<fs::path> paths{dir.path() / "content"};

    const CheckRun one = check(paths, {.jobs = 1});
    // Two damaged archives with four faults each. Checking this first makes sure that the
    // comparisons below are not between empty lists.
    ASSERT_EQ(one.summary.totals.errors, 2u * 4);
    // With one entry per task the neighbours 4 and 2 fall into different tasks, and their order
    // fault must still be found. With 1000 per task no archive is split, as the largest has seven
    // entries.
    for (const unsigned jobs : {2U, 4U, 7U})
        for (const std::uint32_t per_task : {1U, 2U, 3U, 1000U}) {
            const CheckRun many = check(paths, {.jobs = jobs, .entries_per_task = per_task});
            EXPECT_EQ(many.summary, one.summary) << jobs << " jobs, " << per_task;
            // Has to be an ASSERT: the loop below indexes both runs with the same i and relies on
            // equal lengths.
            ASSERT_EQ(paths_of(many), paths_of(one));
            for (std::size_t i = 0; i < one.archives.size(); ++i)
                EXPECT_EQ(many.archives[i].findings, one.archives[i].findings)
                    << jobs << " jobs, " << per_task << " entries per task, archive " << i;
        }
}

// eor/cell:1..4 and eor/portal:1..4, each naming the payload that eor/cell:1 stores, which is
// no zstd frame.
test_support::Bytes shared_damage() {
    // Stores no bytes of its own but points at the 8 bytes right after the header, whatever its
    // id. Those are the "garbage!" that the first entry is given below, so comp_size has to match
    // that string's length.
    const auto naming = [](std::uint32_t id) {
        return QraTestEntry{.file_id = id,
                            .data = bytes_of("x"),
                            .compressed = true,
                            .payload = test_support::Bytes{},
                            .offset = dat::QraHeader::kSize,
                            .comp_size = 8};
    };
    QraBuilder builder{.namespaces = {{.label = "eor/cell", .entries = {}},
                                      {.label = "eor/portal", .entries = {}}}};
    for (std::uint32_t id = 1; id <= 4; ++id) {
        builder.namespaces[0].entries.push_back(naming(id));
        builder.namespaces[1].entries.push_back(naming(id));
    }
    // Set after the loop, when the entry exists. As the first payload of the archive it lands at
    // the offset that all eight entries name.
    builder.namespaces[0].entries[0].payload = bytes_of("garbage!");
    return builder.build();
}

// The entries that share a payload that fails have one finding, at the first of them, for any
// number of workers; an archive checked in parts has one in each part, for the part's entries.
TEST(ContentCheck, APayloadThatEntriesShareIsOneFindingInEachPart) {
    test_support::TempDir dir;
    const std::vector<fs::path> paths{dir.write("shared.qra", shared_damage())};
    // Reads the payload of the finding without a check, so it suits only findings that have one.
    const auto positions = [](const dat::ArchiveFinding& finding) {
        std::vector<std::uint32_t> shared;
        for (const dat::FindingEntry& entry : finding.payload->entries)
            shared.push_back(entry.position);
        return shared;
    };
    for (const unsigned jobs : {1U, 3U}) {
        const CheckRun whole = check(paths, {.jobs = jobs});
        ASSERT_EQ(whole.archives.size(), 1u);
        const auto& findings = whole.archives[0].findings;
        ASSERT_EQ(findings.size(), 1u) << jobs << " jobs";
        EXPECT_EQ(findings[0].position, 0u);
        EXPECT_EQ(findings[0].text,
                  "Failed to recover compressed file 00000001: Unknown frame descriptor");
        ASSERT_TRUE(findings[0].payload);
        EXPECT_EQ(findings[0].payload->offset, dat::QraHeader::kSize);
        EXPECT_EQ(findings[0].payload->stored_size, 8u);
        // Positions run on across namespaces: 0 to 3 are eor/cell:1..4 and 4 to 7 are
        // eor/portal:1..4.
        EXPECT_EQ(positions(findings[0]), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        // The errors count the entries affected, not the findings, so one finding stands for eight
        // errors and the total is the same when the archive is split.
        EXPECT_EQ(whole.summary.totals.errors, 8u);

        // Eight entries at three per task make parts of 3, 3 and 2. The middle part holds
        // positions 3 to 5 and so crosses from eor/cell into eor/portal.
        const CheckRun parts = check(paths, {.jobs = jobs, .entries_per_task = 3});
        const auto& in_parts = parts.archives[0].findings;
        ASSERT_EQ(in_parts.size(), 3u) << jobs << " jobs";
        EXPECT_EQ(positions(in_parts[0]), (std::vector<std::uint32_t>{0, 1, 2}));
        EXPECT_EQ(positions(in_parts[1]), (std::vector<std::uint32_t>{3, 4, 5}));
        EXPECT_EQ(positions(in_parts[2]), (std::vector<std::uint32_t>{6, 7}));
        // Each part names its own first entry: position 3 is eor/cell:4, hence the file 00000004
        // in the text.
        EXPECT_EQ(in_parts[1].position, 3u);
        EXPECT_EQ(in_parts[1].text,
                  "Failed to recover compressed file 00000004: Unknown frame descriptor");
        EXPECT_EQ(parts.summary.totals.errors, 8u);
    }
}

TEST(ContentCheck, APathThatNamesNoArchiveFailsBeforeAnyCheck) {
    test_support::TempDir dir;
    bool called = false;
    auto summary = check_content(
        std::vector{dir.path() / "missing"}, {},
        {.on_finding = [&](const CheckedArchive&, dat::ArchiveFinding&&) { called = true; }});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "Could not resolve an QRA archive from " +
                                             platform::display_path(dir.path() / "missing") + ".");
    // The path is resolved before anything is checked, so the failure comes back as the result and
    // not as a finding.
    EXPECT_FALSE(called);
}

TEST(ContentCheck, FastChecksTheIndexButReadsNoPayload) {
    test_support::TempDir dir;
    dir.write("content/a.qra", damaged());
    const CheckRun fast = check({dir.path() / "content"}, {.read_payloads = false});
    EXPECT_EQ(fast.summary.totals.bytes_read, 0u);
    // The order faults remain; the undecodable payload is not seen.
    EXPECT_EQ(fast.summary.totals.errors, 3u);
    // All seven entries count as checked, the repeated id and the undecodable one included,
    // because their index records were examined.
    EXPECT_EQ(fast.summary.totals.entries, 7u);
}

} // namespace
} // namespace quellmar::toolkit
