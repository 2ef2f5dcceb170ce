// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace quellmar::platform {

// What a filler throws from inside its work once the reader has gone: it unwinds that work at
// once, and the filler's thread catches it, since nobody is left to tell.
struct ReaderGone {};

// Blocks handed over from the thread that fills them to the thread that reads them, in order,
// at most `kAhead` of them waiting, so that memory does not grow with the work. Blocks are
// moved, never copied: a block that has been read comes back to the filler in exchange for the
// next one it hands over, so that once a few blocks have gone round, the handing over neither
// allocates nor touches fresh memory (which costs more than the copying on a machine where a
// first touch is slow). `Block` is default-constructible and cheap to move; the filler clears
// what it gets back. What ended the filler early travels to the reader as a value (an
// exception_ptr, which the filler's thread caught), never as a throw across the threads.
template <typename Block, std::size_t kAhead> class BoundedQueue {
public:
    static_assert(kAhead > 0);

    // What the reader gets of the blocks still waiting once the filler has failed.
    enum class AfterFailure : bool { read, drop };

    explicit BoundedQueue(AfterFailure after_failure) : after_failure_(after_failure) {
        spare_.reserve(kAhead + 1);
    }

    // For the filler: waits for room, then hands `block` over and leaves in it a block that has
    // been read, or an empty one; false, with `block` as it was, once the reader has gone.
    [[nodiscard]] bool push(Block& block) {
        std::unique_lock lock(mutex_);
        if (bounded_)
            changed_.wait(lock, [&] { return ready_.size() < kAhead || abandoned_; });
        if (abandoned_)
            return false;
        ready_.push_back(std::move(block));
        if (spare_.empty()) {
            block = Block{};
        } else {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        changed_.notify_all();
        return true;
    }

    // For the filler, when it has done: `failure` is what ended it early, if anything.
    void finish(std::exception_ptr failure) {
        const std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        finished_ = true;
        changed_.notify_all();
    }

    // From now on the filler never waits: for one that runs, whole, on the reader's thread
    // before anything is read.
    void hold_everything() {
        const std::lock_guard lock(mutex_);
        bounded_ = false;
    }

    // For the reader: the next block in place of `block`, which goes back to the filler; false
    // once the filler has finished and every block has been read (or, after a failure, when
    // the blocks are to be dropped).
    [[nodiscard]] bool pop(Block& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        if (ready_.empty() || (failure_ && after_failure_ == AfterFailure::drop))
            return false;
        if (spare_.size() < spare_.capacity())
            spare_.push_back(std::move(block));
        block = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return true;
    }

    // For the reader, once pop() has returned false: what ended the filler early, if anything.
    [[nodiscard]] std::exception_ptr failure() const {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

    // For the reader: it reads no more, and a filler that waits for room, or comes for it
    // later, is told so.
    void abandon() {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

private:
    const AfterFailure after_failure_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> ready_;
    std::vector<Block> spare_; // read, waiting to be filled again
    bool bounded_ = true;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
};

} // namespace quellmar::platform
