// SPDX-License-Identifier: MIT
// Every allocation of the content check failed in turn: intact archives are never reported
// damaged, and the run either checks everything or fails with a report that memory ran out;
// the findings it holds stay few however many there are.
#include "quellmar/test_support/allocation_failure.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/content_check.hpp"
#include "table_archive.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

using content::test::archive_with_table;
using test_support::Bytes;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::sweep_allocation_failures;

} // namespace

// Every allocation of the check, on the calling thread and on the workers alike, fails in
// turn: intact archives are never reported damaged, and the run either checks everything or
// fails with a report that memory ran out.
class ContentCheckOutOfMemory : public testing::TestWithParam<unsigned> {};

TEST_P(ContentCheckOutOfMemory, IsAFailureOfTheRunNeverAFinding) {
    test_support::TempDir dir;
    dir.write("core.qra", archive_with_table({"eor/portal"}, "current", false));
    dir.write("legacy.qra", archive_with_table({"eor/items", "eor/portal"}, "old", true));
    // Split between workers, one entry a task.
    dir.write("cells.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {{.file_id = 1, .data = Bytes(3, 'a')},
                                                     {.file_id = 2, .data = Bytes(3, 'b')},
                                                     {.file_id = 3, .data = Bytes(3, 'c')}}}}}
                  .build());
    const std::vector<std::filesystem::path> paths{dir.path()};

    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            std::size_t archives = 0;
            std::vector<std::string> findings;
            auto summary = check_content(
                paths, {.jobs = GetParam(), .entries_per_task = 1},
                {.on_finding = [&](const CheckedArchive&,
                                   dat::ArchiveFinding&& f) { findings.push_back(f.text); },
                 .on_archive = [&](const CheckedArchive&) { ++archives; }});
            return std::tuple{std::move(summary), archives, std::move(findings)};
        },
        [&](const auto& run, bool injected) {
            const auto& [summary, archives, findings] = run;
            EXPECT_EQ(findings, std::vector<std::string>{});
            if (summary) {
                EXPECT_EQ(summary->archives, 3u);
                EXPECT_EQ(summary->totals.errors, 0u);
                EXPECT_EQ(summary->totals.entries, 5u);
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_EQ(platform::render_failure_report(summary.error()),
                      "Error: failed to check the archives\n\nCaused by:\n    Cannot allocate "
                      "memory (os error 12)\n");
            EXPECT_LE(archives, 3u);
        });
    EXPECT_GE(failed_runs, 10u);
}

INSTANTIATE_TEST_SUITE_P(Workers, ContentCheckOutOfMemory, testing::Values(1U, 3U));

// An archive whose every entry is a finding: the findings go out as they are made, so the
// check holds a few hundred at a time instead of all of them.
TEST(ContentCheckMemory, StaysBoundedWhateverTheNumberOfFindings) {
    constexpr std::uint32_t kEntries = 100'000;
    test_support::QraTestNamespace span{.label = "eor/cell"};
    span.entries.assign(kEntries, QraTestEntry{.file_id = 7, .data = test_support::bytes_of("x")});
    test_support::TempDir dir;
    const std::vector<std::filesystem::path> paths{
        dir.write("repeats.qra", QraBuilder{.namespaces = {std::move(span)}}.build())};

    std::size_t findings = 0;
    const test_support::AllocationPeak peak;
    const auto summary = check_content(
        paths, {.jobs = 2, .entries_per_task = kEntries / 4},
        {.on_finding = [&](const CheckedArchive&, dat::ArchiveFinding&&) { ++findings; }});
    const std::size_t held = peak.bytes();
    ASSERT_TRUE(summary);
    EXPECT_EQ(findings, kEntries - 1);
    EXPECT_EQ(summary->totals.errors, kEntries - 1);
    // All of them at once would take about 20 MB.
    EXPECT_LT(held, std::size_t{4} << 20);
}

} // namespace quellmar::toolkit
