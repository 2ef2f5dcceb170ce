// SPDX-License-Identifier: MIT
#include "quellmar/platform/bounded_queue.hpp"

#include <exception>
#include <gtest/gtest.h>
#include <new>
#include <thread>
#include <vector>

namespace quellmar::platform {
namespace {

constexpr std::size_t kAhead = 3;
using Queue = BoundedQueue<std::vector<int>, kAhead>;

// A filler on a thread of its own hands over blocks 0 to count - 1; the reader gets them all,
// in order, and each block that the filler gets back is one that the reader has read.
TEST(BoundedQueue, HandsBlocksOverInOrderAndRecyclesThem) {
    Queue queue(Queue::AfterFailure::read);
    constexpr int kCount = 200;
    int recycled = 0;
    std::jthread filler([&] {
        std::vector<int> block;
        for (int i = 0; i < kCount; ++i) {
            recycled += block.capacity() >= 100 ? 1 : 0;
            block.clear();
            block.push_back(i);
            ASSERT_TRUE(queue.push(block));
        }
        queue.finish(nullptr);
    });
    std::vector<int> block;
    block.reserve(100); // the reader's room, which goes round once it has read a block
    std::vector<int> read;
    while (queue.pop(block)) {
        ASSERT_EQ(block.size(), 1U);
        read.push_back(block.front());
        block.reserve(100);
    }
    filler.join();
    ASSERT_EQ(read.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(read[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(queue.failure(), nullptr);
    EXPECT_GT(recycled, 0);
}

// On one thread: the block that push leaves is the one that the reader gave back.
TEST(BoundedQueue, PushLeavesTheBlockThatWasRead) {
    Queue queue(Queue::AfterFailure::read);
    std::vector<int> filling{1};
    ASSERT_TRUE(queue.push(filling));
    EXPECT_TRUE(filling.empty());
    std::vector<int> reading{7, 8, 9};
    ASSERT_TRUE(queue.pop(reading));
    EXPECT_EQ(reading, std::vector<int>{1});
    filling = {2};
    ASSERT_TRUE(queue.push(filling));
    EXPECT_EQ(filling, (std::vector<int>{7, 8, 9}));
}

// A filler that waits for room is told when the reader has gone, and keeps its block.
TEST(BoundedQueue, AReaderThatAbandonsReleasesAWaitingFiller) {
    Queue queue(Queue::AfterFailure::read);
    std::size_t pushed = 0;
    std::vector<int> last;
    bool last_pushed = true;
    std::jthread filler([&] {
        for (std::size_t i = 0; i < kAhead; ++i) {
            std::vector<int> block{static_cast<int>(i)};
            pushed += queue.push(block) ? 1U : 0U;
        }
        last = {42};
        last_pushed = queue.push(last); // no room: waits until the reader abandons
        queue.finish(nullptr);
    });
    queue.abandon();
    filler.join();
    EXPECT_LE(pushed, kAhead);
    EXPECT_FALSE(last_pushed);
    EXPECT_EQ(last, std::vector<int>{42});
}

TEST(BoundedQueue, NothingIsHandedOverOnceTheReaderHasGone) {
    Queue queue(Queue::AfterFailure::read);
    queue.abandon();
    std::vector<int> block{3};
    EXPECT_FALSE(queue.push(block));
    EXPECT_EQ(block, std::vector<int>{3});
}

TEST(BoundedQueue, AFillerThatHoldsEverythingNeverWaits) {
    Queue queue(Queue::AfterFailure::read);
    queue.hold_everything();
    for (int i = 0; i < 10; ++i) {
        std::vector<int> block{i};
        ASSERT_TRUE(queue.push(block));
    }
    queue.finish(nullptr);
    std::vector<int> block;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue.pop(block));
        EXPECT_EQ(block, std::vector<int>{i});
    }
    EXPECT_FALSE(queue.pop(block));
}

struct FailureCase {
    Queue::AfterFailure after_failure;
    std::size_t blocks_read;
};

class BoundedQueueFailureTest : public testing::TestWithParam<FailureCase> {};

// A filler that runs out of memory on its thread finishes with the failure as a value; the
// reader reads the blocks before it or drops them, as the queue was made to, and then learns it.
TEST_P(BoundedQueueFailureTest, AFillerThatRunsOutOfMemoryIsToldToTheReader) {
    const auto [after_failure, blocks_read] = GetParam();
    Queue queue(after_failure);
    std::jthread filler([&] {
        std::exception_ptr failure;
        try {
            for (int i = 0;; ++i) {
                if (i == 2)
                    throw std::bad_alloc();
                std::vector<int> block{i};
                static_cast<void>(queue.push(block));
            }
        } catch (const std::bad_alloc&) {
            failure = std::current_exception();
        }
        queue.finish(std::move(failure));
    });
    filler.join();
    std::vector<int> block;
    std::size_t read = 0;
    while (queue.pop(block))
        EXPECT_EQ(block, std::vector<int>{static_cast<int>(read++)});
    EXPECT_EQ(read, blocks_read);
    ASSERT_NE(queue.failure(), nullptr);
    EXPECT_THROW(std::rethrow_exception(queue.failure()), std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(AfterFailure, BoundedQueueFailureTest,
                         testing::Values(FailureCase{Queue::AfterFailure::read, 2},
                                         FailureCase{Queue::AfterFailure::drop, 0}));

TEST(BoundedQueue, AFillerThatHandsNothingOverEndsTheReading) {
    Queue queue(Queue::AfterFailure::drop);
    std::jthread filler([&] { queue.finish(nullptr); });
    std::vector<int> block{5};
    EXPECT_FALSE(queue.pop(block));
    EXPECT_EQ(block, std::vector<int>{5});
    EXPECT_EQ(queue.failure(), nullptr);
}

} // namespace
} // namespace quellmar::platform
