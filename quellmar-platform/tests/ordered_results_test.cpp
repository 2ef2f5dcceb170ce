// SPDX-License-Identifier: MIT
#include "quellmar/platform/ordered_results.hpp"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <string>
#include <tl/expected.hpp>

namespace quellmar::platform {
namespace {

using Result = tl::expected<std::size_t, std::string>;

Result ran_out() {
    return tl::unexpected(std::string("out of memory"));
}

struct ResultsCase {
    std::size_t count;
    unsigned jobs;
};

class OrderedResultsTest : public testing::TestWithParam<ResultsCase> {};

// Each result is made once, on the caller's thread (0) or a worker's (1 to jobs), and taken in
// order; none is made more than a window ahead of the one taken next.
TEST_P(OrderedResultsTest, HandsEveryResultOutInOrderAWindowAhead) {
    const auto [count, jobs] = GetParam();
    const auto made = std::make_unique<std::atomic<int>[]>(count + 1);
    std::atomic<std::size_t> taking{0};
    std::atomic<std::size_t> furthest_ahead{0};
    std::atomic<std::size_t> highest_worker{0};
    OrderedResults<Result> results(
        count, jobs,
        [&](std::size_t i, std::size_t worker) -> Result {
            ++made[i];
            const std::size_t ahead = i - std::min(i, taking.load());
            for (std::size_t seen = furthest_ahead; ahead > seen;)
                furthest_ahead.compare_exchange_weak(seen, ahead);
            for (std::size_t seen = highest_worker; worker > seen;)
                highest_worker.compare_exchange_weak(seen, worker);
            return i * 10;
        },
        ran_out);
    EXPECT_LE(results.workers(), jobs > 1 ? jobs : 0U);
    for (std::size_t i = 0; i < count; ++i) {
        taking = i;
        const Result result = results.take(i);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, i * 10);
    }
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(made[i].load(), 1) << "result " << i;
    EXPECT_LE(highest_worker.load(), results.workers());
    // The window: one more than the workers.
    EXPECT_LE(furthest_ahead.load(), results.workers() + 1);
}

INSTANTIATE_TEST_SUITE_P(Jobs, OrderedResultsTest,
                         testing::Values(ResultsCase{0, 0}, ResultsCase{0, 4}, ResultsCase{1, 0},
                                         ResultsCase{5, 1}, ResultsCase{1, 4}, ResultsCase{2, 2},
                                         ResultsCase{100, 3}, ResultsCase{40, 8}));

// With one job or none, the caller's thread makes each result as it takes it.
TEST(OrderedResults, OneJobOrNoneMakesEachResultAsItIsTaken) {
    for (const unsigned jobs : {0U, 1U}) {
        std::size_t made = 0;
        OrderedResults<Result> results(
            4, jobs,
            [&](std::size_t i, std::size_t worker) -> Result {
                EXPECT_EQ(worker, 0U);
                ++made;
                return i;
            },
            ran_out);
        EXPECT_EQ(results.workers(), 0U);
        EXPECT_EQ(made, 0U);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(results.take(i), Result(i));
            EXPECT_EQ(made, i + 1);
        }
    }
}

struct FailureCase {
    unsigned jobs;
    bool out_of_memory; // else the failure is prepare's own result
};

class OrderedResultsFailureTest : public testing::TestWithParam<FailureCase> {};

// A result that failed, or whose making ran out of memory, is taken in its place; the others
// come as they would.
TEST_P(OrderedResultsFailureTest, AFailedResultIsTakenInItsPlace) {
    const bool out_of_memory = GetParam().out_of_memory;
    OrderedResults<Result> results(
        20, GetParam().jobs,
        [&](std::size_t i, std::size_t) -> Result {
            if (i % 7 == 3) {
                if (out_of_memory)
                    throw std::bad_alloc();
                return tl::unexpected("failed " + std::to_string(i));
            }
            return i;
        },
        ran_out);
    for (std::size_t i = 0; i < 20; ++i) {
        const Result result = results.take(i);
        if (i % 7 != 3)
            EXPECT_EQ(result, Result(i));
        else if (out_of_memory)
            EXPECT_EQ(result, ran_out());
        else
            EXPECT_EQ(result, Result(tl::unexpected("failed " + std::to_string(i))));
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, OrderedResultsFailureTest,
                         testing::Values(FailureCase{1, false}, FailureCase{1, true},
                                         FailureCase{4, false}, FailureCase{4, true}));

// A reader that stops taking (the writer failed) drops the object: the workers stop within
// the window, and what they made is never taken.
TEST(OrderedResults, AReaderThatStopsTakingStopsTheWorkers) {
    std::atomic<std::size_t> made{0};
    std::size_t workers = 0;
    {
        OrderedResults<Result> results(
            1000, 4,
            [&](std::size_t i, std::size_t) -> Result {
                ++made;
                return i;
            },
            ran_out);
        workers = results.workers();
        EXPECT_EQ(results.take(0), Result(0));
        EXPECT_EQ(results.take(1), Result(1));
    }
    EXPECT_GE(made.load(), 2U);
    EXPECT_LE(made.load(), 2 + workers + 1);
}

} // namespace
} // namespace quellmar::platform
