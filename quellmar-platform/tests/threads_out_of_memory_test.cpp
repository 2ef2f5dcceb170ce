// SPDX-License-Identifier: MIT
// Every allocation of the threads kit's work, failed in turn on whichever thread makes it: the
// loop or the results either come whole or report that memory ran out, and nothing throws
// across a thread.
#include "quellmar/platform/ordered_results.hpp"
#include "quellmar/platform/parallel_for.hpp"
#include "quellmar/test_support/allocation_failure.hpp"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::platform {
namespace {

using test_support::sweep_allocation_failures;

constexpr std::size_t kCount = 24;

// What a piece of work makes: long enough to come from the heap.
std::string made_for(std::size_t i) {
    return std::string(64, 'a') + std::to_string(i);
}

struct LoopRun {
    bool completed = false;
    std::vector<int> done; // how often each index finished
};

// The loop's run, or none when the test's own room could not be had.
using Loop = std::optional<LoopRun>;

TEST(ParallelForOutOfMemory, AFailedAllocationOnAnyThreadIsReportedAsAValue) {
    const std::size_t failed_runs = sweep_allocation_failures(
        []() -> Loop {
            LoopRun run;
            std::unique_ptr<std::atomic<int>[]> finished;
            try {
                run.done.assign(kCount, 0);
                finished = std::make_unique<std::atomic<int>[]>(kCount);
            } catch (const std::bad_alloc&) {
                return std::nullopt;
            }
            run.completed = parallel_for(kCount, 4, [&](std::size_t i) {
                const std::string made = made_for(i);
                if (!made.empty())
                    ++finished[i];
            });
            for (std::size_t i = 0; i < kCount; ++i)
                run.done[i] = finished[i].load();
            return run;
        },
        [](const Loop& loop, bool injected) {
            if (!loop) {
                EXPECT_TRUE(injected);
                return;
            }
            const LoopRun& run = *loop;
            // A thread that could not be started leaves its work to the others.
            if (!injected) {
                EXPECT_TRUE(run.completed);
            }
            for (std::size_t i = 0; i < kCount; ++i) {
                EXPECT_LE(run.done[i], 1) << "index " << i;
                if (run.completed) {
                    EXPECT_EQ(run.done[i], 1) << "index " << i;
                }
            }
        });
    EXPECT_GT(failed_runs, kCount);
}

using Result = tl::expected<std::string, int>;

Result ran_out() {
    return tl::unexpected(-1);
}

// The results taken, or none when the caller's own thread ran out before the first.
using Taken = std::optional<std::vector<Result>>;

TEST(OrderedResultsOutOfMemory, AResultWhoseMakingFailedIsTakenAsWantOfMemory) {
    const std::size_t failed_runs = sweep_allocation_failures(
        []() -> Taken {
            try {
                std::vector<Result> taken;
                taken.reserve(kCount);
                OrderedResults<Result> results(
                    kCount, 4, [](std::size_t i, std::size_t) -> Result { return made_for(i); },
                    ran_out);
                for (std::size_t i = 0; i < kCount; ++i)
                    taken.push_back(results.take(i));
                return taken;
            } catch (const std::bad_alloc&) {
                return std::nullopt; // on the caller's thread, outside any prepare
            }
        },
        [](const Taken& taken, bool injected) {
            if (!taken) {
                EXPECT_TRUE(injected);
                return;
            }
            ASSERT_EQ(taken->size(), kCount);
            for (std::size_t i = 0; i < kCount; ++i) {
                if (!injected) {
                    ASSERT_TRUE((*taken)[i].has_value()) << "result " << i;
                }
                if ((*taken)[i])
                    EXPECT_EQ(*(*taken)[i], made_for(i));
                else
                    EXPECT_EQ((*taken)[i], ran_out());
            }
        });
    EXPECT_GT(failed_runs, kCount);
}

} // namespace
} // namespace quellmar::platform
