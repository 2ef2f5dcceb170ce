// SPDX-License-Identifier: MIT
// Allocation failures in the merged listing with the merge on a thread of its own: on the
// merge's thread, on the calling thread (the observer's own included), and with the merge on
// the calling thread because no thread could be started. Each run either tells the observer
// everything, as the merge on the calling thread does, or fails for want of memory after
// telling it only what comes first; nothing is thrown.

#include "listing/merged_listing_or_throw.hpp"
#include "listing_fixture.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "thread_refusal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

namespace quellmar::content {
namespace {

using test_support::sweep_allocation_failures;
using testing_fixture::ArchiveSpec;
using testing_fixture::build_layered;
using testing_fixture::CallLog;
using testing_fixture::LayeredContent;
using testing_fixture::ScopedThreadRefusal;

// Duplicates, a span out of order and an index that cannot be read.
std::vector<ArchiveSpec> content_specs() {
    return {{"a.qra", {{"eor/cell", {{1, false}, {3, true}}}, {"n", {{5, false}, {2, false}}}}},
            {"b.qra", {{"eor/cell", {{2, false}, {3, false}, {3, false}}}}},
            {"c.qra", {{"n", {{2, false}}}}, true},
            {"d.qra", {{"n", {{2, true}, {9, false}}}}}};
}

class ListingPipeOutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(ListingPipeOutOfMemory, EveryAllocationFailureFailsTheListingAfterWhatCameFirst) {
    const LayeredContent content = build_layered(content_specs());
    CallLog whole(false);
    list_merged_or_throw(content.archives, {}, whole);
    ASSERT_EQ(whole.calls.size(), 8u);
    std::optional<ScopedThreadRefusal> refusal;
    if (GetParam())
        refusal.emplace();

    CallLog log(true);
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            log.calls = {};
            return list_merged(content.archives, {}, log);
        },
        [&](const tl::expected<void, platform::ErrorChain>& listed, bool injected) {
            if (listed) {
                EXPECT_EQ(log.calls, whole.calls);
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_EQ(listed.error().message(), "failed to list the content");
            EXPECT_NE(platform::render_failure_report(listed.error())
                          .find("Cannot allocate memory (os error 12)"),
                      std::string::npos);
            ASSERT_LE(log.calls.size(), whole.calls.size());
            EXPECT_TRUE(std::equal(log.calls.begin(), log.calls.end(), whole.calls.begin()));
        });
    EXPECT_GE(failed_runs, 10u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ListingPipeOutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& case_info) {
                             return std::string(case_info.param ? "Refused" : "Started");
                         });

} // namespace
} // namespace quellmar::content
