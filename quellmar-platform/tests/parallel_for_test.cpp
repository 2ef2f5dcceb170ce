// SPDX-License-Identifier: MIT
#include "quellmar/platform/parallel_for.hpp"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace quellmar::platform {
namespace {

struct LoopCase {
    std::size_t count;
    unsigned jobs;
};

class ParallelForTest : public testing::TestWithParam<LoopCase> {};

TEST_P(ParallelForTest, RunsEveryIndexOnce) {
    const auto [count, jobs] = GetParam();
    const auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
    EXPECT_TRUE(parallel_for(count, jobs, [&](std::size_t i) { ++runs[i]; }));
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Jobs, ParallelForTest,
                         testing::Values(LoopCase{0, 0}, LoopCase{0, 4}, LoopCase{1, 0},
                                         LoopCase{1, 8}, LoopCase{7, 1}, LoopCase{7, 3},
                                         LoopCase{100, 4}, LoopCase{3, 16}));

// 0 jobs are 1: the calling thread runs every index, in order.
TEST(ParallelFor, OneJobOrNoneRunsInOrderOnTheCallingThread) {
    for (const unsigned jobs : {0U, 1U}) {
        std::vector<std::size_t> order;
        bool elsewhere = false;
        const std::thread::id caller = std::this_thread::get_id();
        EXPECT_TRUE(parallel_for(5, jobs, [&](std::size_t i) {
            order.push_back(i);
            elsewhere |= std::this_thread::get_id() != caller;
        }));
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << jobs << " jobs";
        EXPECT_FALSE(elsewhere) << jobs << " jobs";
    }
}

// Work that runs out of memory is reported as a value, and no index starts after it.
TEST(ParallelFor, WorkThatRunsOutOfMemoryStopsTheLoopAndIsReported) {
    std::vector<std::size_t> order;
    EXPECT_FALSE(parallel_for(10, 1, [&](std::size_t i) {
        order.push_back(i);
        if (i == 3)
            throw std::bad_alloc();
    }));
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ParallelFor, AWorkerThatRunsOutOfMemoryIsReportedOnTheCallingThread) {
    for (const unsigned jobs : {2U, 4U}) {
        std::atomic<bool> worker_failed{false};
        const std::thread::id caller = std::this_thread::get_id();
        // Every thread but the caller's fails, and the caller's waits for one to: the failure
        // comes from a worker wherever one runs.
        const bool completed = parallel_for(200, jobs, [&](std::size_t) {
            if (std::this_thread::get_id() != caller) {
                worker_failed = true;
                throw std::bad_alloc();
            }
            std::this_thread::yield();
        });
        EXPECT_EQ(completed, !worker_failed.load()) << jobs << " jobs";
    }
}

} // namespace
} // namespace quellmar::platform
