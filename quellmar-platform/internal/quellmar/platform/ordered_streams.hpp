// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quellmar::platform {

// Items that workers make for numbered streams (0 to count - 1), each stream filled by one
// worker at a time, handed to one reader that empties the streams in order: what it sees never
// depends on which worker was quicker. A stream holds at most `held` items not yet taken, so
// that a worker ahead of the reader waits instead of holding more memory; a stream whose
// worker has finished keeps no room. stop() ends the hand-over: every worker that waits, and
// every later add, is told so. The reader must stop the hand-over before it joins workers
// that may wait for it, however it leaves (see StopOnExit).
template <typename Item> class OrderedStreams {
public:
    OrderedStreams(std::size_t count, std::size_t held) : streams_(count), held_(held) {}
    OrderedStreams(const OrderedStreams&) = delete;
    OrderedStreams& operator=(const OrderedStreams&) = delete;

    // From a worker: one item of `stream`, once the stream has room. False, with the item
    // dropped, once the hand-over has stopped. Throws std::bad_alloc on the worker's thread
    // when the item cannot be held.
    [[nodiscard]] bool add(std::size_t stream, Item&& item) {
        Stream& s = streams_[stream];
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stopped_ || s.items.size() < held_; });
        if (stopped_)
            return false;
        s.items.push_back(std::move(item));
        if (s.items.size() == 1)
            ready_.notify_all();
        return true;
    }

    // From a worker: `stream` has all its items. What the worker wrote for the stream before
    // is the reader's to read once take() has said that the stream is done.
    void finish(std::size_t stream) {
        const std::lock_guard lock(mutex_);
        streams_[stream].done = true;
        ready_.notify_all();
    }

    // From the reader: the items that `stream` holds, in place of those in `into` (which
    // leaves its room to the stream), waiting until it holds some or is finished. Whether the
    // stream is finished with every item taken.
    [[nodiscard]] bool take(std::size_t stream, std::vector<Item>& into) {
        Stream& s = streams_[stream];
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return s.done || !s.items.empty(); });
        into.swap(s.items);
        const bool done = s.done;
        // A finished stream keeps no room: memory stays with the workers, not the streams.
        if (done)
            std::vector<Item>().swap(s.items);
        lock.unlock();
        space_.notify_all();
        return done;
    }

    // Wakes every waiting worker and makes every later add fail.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        space_.notify_all();
    }

    [[nodiscard]] bool stopped() const {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Stops the hand-over when the reader leaves, however it leaves, before the workers are
    // joined: a worker waiting for room would otherwise never be joined.
    struct StopOnExit {
        OrderedStreams& streams;
        ~StopOnExit() { streams.stop(); }
    };

private:
    struct Stream {
        std::vector<Item> items;
        bool done = false;
    };

    std::vector<Stream> streams_;
    const std::size_t held_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    bool stopped_ = false;
};

} // namespace quellmar::platform
