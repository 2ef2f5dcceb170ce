// SPDX-License-Identifier: MIT
#include "quellmar/platform/ordered_streams.hpp"
#include "quellmar/platform/threads.hpp"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quellmar::platform {
namespace {

using Streams = OrderedStreams<int>;

// The reader's whole take of `count` streams, in order.
std::vector<int> read_all(Streams& streams, std::size_t count) {
    std::vector<int> read;
    std::vector<int> taken;
    for (std::size_t s = 0; s < count; ++s)
        for (bool done = false; !done;) {
            done = streams.take(s, taken);
            read.insert(read.end(), taken.begin(), taken.end());
            taken.clear();
        }
    return read;
}

struct StreamsCase {
    std::size_t workers;
    std::size_t held;
};

class OrderedStreamsTest : public testing::TestWithParam<StreamsCase> {};

// Workers fill the streams in whatever order they claim them, each holding no more than
// `held` items untaken; the reader sees every item of stream 0, then of stream 1, and so on.
TEST_P(OrderedStreamsTest, TheReaderSeesTheStreamsInOrder) {
    const auto [workers, held] = GetParam();
    constexpr std::size_t kStreams = 30;
    constexpr int kItems = 20; // items of stream s: s * 100 + 0 to kItems - 1
    Streams streams(kStreams, held);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> refused{false};
    std::vector<std::jthread> threads;
    // Before the workers are joined, however the test leaves.
    const Streams::StopOnExit stop{streams};
    start_threads(threads, workers, [&] {
        for (std::size_t s = next++; s < kStreams; s = next++) {
            for (int i = 0; i < kItems; ++i)
                if (!streams.add(s, static_cast<int>(s) * 100 + i))
                    refused = true;
            streams.finish(s);
        }
    });
    ASSERT_FALSE(threads.empty());
    std::vector<int> expected;
    for (std::size_t s = 0; s < kStreams; ++s)
        for (int i = 0; i < kItems; ++i)
            expected.push_back(static_cast<int>(s) * 100 + i);
    EXPECT_EQ(read_all(streams, kStreams), expected);
    EXPECT_FALSE(refused.load());
}

INSTANTIATE_TEST_SUITE_P(Workers, OrderedStreamsTest,
                         testing::Values(StreamsCase{1, 1}, StreamsCase{1, 256}, StreamsCase{4, 3},
                                         StreamsCase{8, 1}));

// A stream with room for 2: the third add waits until the reader takes the first two.
TEST(OrderedStreams, AWorkerWaitsForRoomUntilTheReaderTakes) {
    Streams streams(1, 2);
    std::atomic<int> added{0};
    std::jthread worker([&] {
        for (int i = 0; i < 3; ++i)
            if (streams.add(0, int{i}))
                ++added;
        streams.finish(0);
    });
    std::vector<int> taken;
    std::vector<int> read;
    for (bool done = false; !done;) {
        done = streams.take(0, taken);
        // Never more than the room: the worker waited for the rest.
        EXPECT_LE(taken.size(), 2U);
        read.insert(read.end(), taken.begin(), taken.end());
        taken.clear();
    }
    worker.join();
    EXPECT_EQ(read, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(added.load(), 3);
}

// The reader stops (it failed, or leaves early): a worker waiting for room is released and
// told, and nothing is added after.
TEST(OrderedStreams, StoppingReleasesAWaitingWorker) {
    Streams streams(2, 1);
    std::vector<bool> added;
    std::jthread worker([&] {
        for (int i = 0; i < 3; ++i)
            added.push_back(streams.add(0, int{i}));
        streams.finish(0);
    });
    { const Streams::StopOnExit stop{streams}; }
    worker.join();
    EXPECT_TRUE(streams.stopped());
    ASSERT_EQ(added.size(), 3U);
    EXPECT_FALSE(added[1]);
    EXPECT_FALSE(added[2]);
    EXPECT_FALSE(streams.add(1, 7));
}

// A stream that is finished with nothing in it ends at once, and keeps no room.
TEST(OrderedStreams, AnEmptyStreamEnds) {
    Streams streams(1, 4);
    std::jthread worker([&] { streams.finish(0); });
    std::vector<int> taken;
    taken.reserve(64);
    EXPECT_TRUE(streams.take(0, taken));
    EXPECT_TRUE(taken.empty());
}

} // namespace
} // namespace quellmar::platform
