// SPDX-License-Identifier: MIT
// Every allocation of mounting a directory and building the catalog, failed in turn: the run
// either gives the whole catalog or an error that says memory ran out, and never throws or
// serves another copy of the table.
#include "quellmar/content/repository.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "table_archive.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quellmar::content {
namespace {

using test::archive_with_table;
using test_support::sweep_allocation_failures;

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

} // namespace
} // namespace quellmar::content
