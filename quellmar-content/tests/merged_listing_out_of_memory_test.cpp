// SPDX-License-Identifier: MIT
// Every allocation of a merged listing failed in turn, on the calling thread and on the order
// checks' workers, or with every check on the calling thread because no thread could be had:
// the listing either tells and lists everything, or fails for want of memory.
#include "layered_fixture.hpp"
#include "listing_fixture.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "thread_refusal.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>

namespace quellmar::content {
namespace {

using test_support::sweep_allocation_failures;
using namespace testing_fixture;

class MergedListingOutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(MergedListingOutOfMemory, FailsTheListingNeverASpan) {
    const LayeredContent content = build_layered(spans_to_check());
    Recorder whole;
    ASSERT_TRUE(list_merged(content.archives, {}, whole));
    std::optional<ScopedThreadRefusal> refusal;
    if (GetParam())
        refusal.emplace();

    Recorder recorder;
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            recorder = {};
            return list_merged(content.archives, {}, recorder);
        },
        [&](const auto& listed, bool injected) {
            if (listed) {
                EXPECT_EQ(recorder.notes, whole.notes);
                EXPECT_EQ(recorder.lines, whole.lines);
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_EQ(platform::render_failure_report(listed.error()),
                      "Error: failed to list the content\n\nCaused by:\n    Cannot allocate "
                      "memory (os error 12)\n");
            // What was told before the failure is what the whole listing tells first.
            ASSERT_LE(recorder.notes.size(), whole.notes.size());
            EXPECT_TRUE(
                std::equal(recorder.notes.begin(), recorder.notes.end(), whole.notes.begin()));
        });
    EXPECT_GE(failed_runs, 20u);
}

INSTANTIATE_TEST_SUITE_P(Checks, MergedListingOutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& case_info) {
                             return std::string(case_info.param ? "OnTheCallingThread"
                                                                : "OnWorkers");
                         });

} // namespace
} // namespace quellmar::content
