// SPDX-License-Identifier: MIT
#include "key_stream.hpp"

#include <new>
#include <system_error>

namespace quellmar::content {

// Fills blocks of keys from the listing and hands them over.
class KeyStream::Producer final : public ListingObserver {
public:
    explicit Producer(KeyStream& stream) : stream_(stream) { block_.reserve(kBlockKeys); }

    void key(const ListedKey& key) override {
        const ArchiveCopy& winner = key.copies[key.winner];
        block_.push_back(
            {*key.namespace_, key.file_id, {winner.archive, winner.index_position, winner.entry}});
        if (block_.size() == kBlockKeys)
            flush();
    }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t position) override {
        stream_.out_of_order_.push_back({archive, namespace_, position});
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        stream_.read_failures_.push_back({archive, namespace_, error});
    }

    void flush() {
        if (block_.empty())
            return;
        if (!stream_.hand_over(block_)) {
            // Nobody reads any more: the rest of the listing only refills the same block.
            block_.clear();
            return;
        }
        // hand_over() moved the block away, so start again from a known empty vector with its full
        // capacity reserved.
        block_ = {};
        block_.reserve(kBlockKeys);
    }

private:
    KeyStream& stream_;
    std::vector<ServedKey> block_;
};

KeyStream::KeyStream(Listing listing, Side side) : side_(side), listing_(std::move(listing)) {
    try {
        thread_ = std::jthread([this] { run(); });
        return;
    } catch (const std::system_error&) {
        // No thread to be had (a process limit, or no memory for its stack).
    } catch (const std::bad_alloc&) {
        // No memory for the thread's state: the same.
    }
    // Must be set before run(): the only reader is this same thread, so with the limit in force
    // the fifth block would wait forever for room.
    listed_here_ = true;
    run();
}

KeyStream::~KeyStream() {
    {
        const std::lock_guard lock(mutex_);
        // Wakes a producer that waits for room; without this the join below would never return.
        // The listing itself is not interrupted, so destruction lasts until it has run through.
        abandoned_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void KeyStream::run() {
    bool out_of_memory = false;
    try {
        Producer producer(*this);
        listing_(producer);
        producer.flush();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    const std::lock_guard lock(mutex_);
    // Set under the same lock as finished_, so a reader woken by the end also sees whether it was
    // a failure.
    ran_out_of_memory_ = out_of_memory;
    finished_ = true;
    changed_.notify_all();
}

bool KeyStream::hand_over(std::vector<ServedKey>& block) {
    std::unique_lock lock(mutex_);
    if (!listed_here_)
        changed_.wait(lock, [&] { return ready_.size() < kBlocksAhead || abandoned_; });
    if (abandoned_)
        return false;
    ready_.push_back(std::move(block));
    changed_.notify_all();
    return true;
}

const ServedKey* KeyStream::peek() {
    while (at_ == current_.size()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        // After a failure the keys still waiting are dropped: the comparison ends as it is.
        if (ready_.empty() || ran_out_of_memory_)
            return nullptr;
        // Replaces the block that earlier results of peek() point into: such a pointer lasts only
        // until a peek() that fetches the next block.
        current_ = std::move(ready_.front());
        ready_.pop_front();
        at_ = 0;
        changed_.notify_all();
    }
    return &current_[at_];
}

void KeyStream::report(ContentDiffObserver& observer) const {
    for (const auto& [archive, namespace_, position] : out_of_order_)
        observer.span_out_of_order(side_, archive, namespace_, position);
    for (const auto& [archive, namespace_, error] : read_failures_)
        observer.index_read_failed(side_, archive, namespace_, error);
}

} // namespace quellmar::content
