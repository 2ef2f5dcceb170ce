// Every allocation of mounting a directory and building the catalog, failed in turn: the run
// either gives the whole catalog or an error that says memory ran out, and never throws or
// serves another copy of the table.
#include "quellmar/content/content_check.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::content {
namespace {

using test_support::Bytes;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::sweep_allocation_failures;

Bytes archive_with_table(std::vector<std::string> labels, std::string_view onlookers_text,
                         bool fallback) {
    QraBuilder builder;
    for (auto& label : labels) {
        test_support::QraTestNamespace ns{.label = std::move(label)};
        if (ns.label == "eor/portal")
            ns.entries.push_back(
                QraTestEntry{.file_id = kChatPoseTableKey.file_id,
                             .data =
                                 test_support::ChatPoseTableBuilder{
                                     .tokens = {{"wave", "Wave"}, {"bow", "Bow"}},
                                     .poses = {{"Wave", "You wave.", std::string(onlookers_text)}}}
                                     .build(),
                             .compressed = true,
                             .fallback = fallback});
        builder.namespaces.push_back(std::move(ns));
    }
    return builder.build();
}

TEST(RepositoryOutOfMemory, EveryAllocationFailureIsReportedNeverThrownOrSkipped) {
    test_support::TempDir dir;
    // The current table, and an older fallback copy in an archive mounted first.
    dir.write("core.qra", archive_with_table({"eor/portal"}, "current", false));
    dir.write("legacy.qra", archive_with_table({"eor/items", "eor/portal"}, "old", true));

    const std::size_t failed_runs = sweep_allocation_failures(
        [&]() -> tl::expected<SoulEmoteCatalog, ErrorChain> {
            auto repository = ContentRepository::from_qra_dir(dir.path());
            if (!repository)
                return tl::unexpected(std::move(repository.error()));
            return repository->read_soul_emote_catalog();
        },
        [&](const tl::expected<SoulEmoteCatalog, ErrorChain>& catalog, bool injected) {
            if (catalog) {
                EXPECT_EQ(catalog->tokens.size(), 2u);
                const auto wave = catalog->resolve("wave");
                ASSERT_TRUE(wave);
                EXPECT_EQ(wave->other_emote, "current");
                return;
            }
            EXPECT_TRUE(injected);
            const std::string report = platform::render_failure_report(catalog.error());
            EXPECT_NE(report.find("Cannot allocate memory (os error 12)\n"), std::string::npos)
                << report;
        });
    EXPECT_GE(failed_runs, 10u);
}

// The allocations of the calling thread (listing, opening, ordering, handing over) fail in
// turn; the workers' own are not failed here, since the failure is armed per thread.
TEST(ContentCheckOutOfMemory, EveryAllocationFailureIsReportedNeverThrown) {
    test_support::TempDir dir;
    dir.write("core.qra", archive_with_table({"eor/portal"}, "current", false));
    dir.write("legacy.qra", archive_with_table({"eor/items", "eor/portal"}, "old", true));
    const std::vector<std::filesystem::path> paths{dir.path()};

    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            std::size_t archives = 0;
            auto summary = check_content(paths, {.jobs = 1}, [&](CheckedArchive&&) { ++archives; });
            return std::pair{std::move(summary), archives};
        },
        [&](const auto& run, bool injected) {
            const auto& [summary, archives] = run;
            if (summary) {
                EXPECT_EQ(summary->archives, 2u);
                EXPECT_EQ(summary->totals.errors, 0u);
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_EQ(platform::render_failure_report(summary.error()),
                      "Error: failed to check the archives\n\nCaused by:\n    Cannot allocate "
                      "memory (os error 12)\n");
            EXPECT_LE(archives, 2u);
        });
    EXPECT_GE(failed_runs, 5u);
}

} // namespace
} // namespace quellmar::content
