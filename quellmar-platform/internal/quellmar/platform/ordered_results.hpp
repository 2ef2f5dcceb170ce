// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quellmar::platform {

// Runs prepare(i) for every i below `count` on worker threads and hands the results out in
// the order of i, so that what comes out never depends on which thread was quicker. At most
// one result more than there are workers is made ahead of the one taken next, which bounds the
// memory that they hold. With one job, or when no thread can be started, the caller's thread
// prepares each result as it takes it; it also prepares one that no worker has started when it
// is taken. prepare(i, worker) learns which thread runs it: 0 for the caller's, 1 to `jobs`
// for the workers', so that each may keep state of its own from one call to the next. A
// prepare(i) that runs out of memory (throws std::bad_alloc) gives out_of_memory() as its
// result instead; prepare throws nothing else. Results not taken are dropped with the object,
// which stops the workers once their current results are made.
template <typename Result> class OrderedResults {
public:
    using Prepare = std::function<Result(std::size_t i, std::size_t worker)>;
    using OutOfMemory = Result (*)();

    OrderedResults(std::size_t count, unsigned jobs, Prepare prepare, OutOfMemory out_of_memory)
        : count_(count), window_(std::max(jobs, 1U) + 1), prepare_(std::move(prepare)),
          out_of_memory_(out_of_memory), slots_(window_) {
        // With a single job the caller's thread does the work as it takes each result.
        if (jobs <= 1)
            return;
        // The results made ahead follow the workers that could be started, which may be fewer
        // than asked: they are set before any worker claims one.
        const std::lock_guard lock(mutex_);
        start_threads(workers_, std::min<std::size_t>(jobs, count), [this] {
            std::size_t worker = 0;
            {
                const std::lock_guard started(mutex_);
                worker = ++workers_started_;
            }
            work(worker);
        });
        window_ = std::max<std::size_t>(workers_.size(), 1) + 1;
        slots_.resize(window_);
    }
    OrderedResults(const OrderedResults&) = delete;
    OrderedResults& operator=(const OrderedResults&) = delete;

    ~OrderedResults() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        claimable_.notify_all();
        workers_.clear();
    }

    // The worker threads that run, which may be fewer than asked.
    [[nodiscard]] std::size_t workers() const { return workers_.size(); }

    // The result for `i`, which must be the one after the last taken (0 first).
    [[nodiscard]] Result take(std::size_t i) {
        std::unique_lock lock(mutex_);
        std::optional<Result>& slot = slots_[i % window_];
        while (!slot) {
            if (next_claim_ == i) {
                // No worker has claimed it yet, or none could be started: made here.
                ++next_claim_;
                lock.unlock();
                Result result = run(i, 0);
                lock.lock();
                slot.emplace(std::move(result));
                break;
            }
            ready_.wait(lock);
        }
        Result result = std::move(*slot);
        slot.reset();
        next_take_ = i + 1;
        lock.unlock();
        claimable_.notify_all();
        return result;
    }

private:
    Result run(std::size_t i, std::size_t worker) noexcept {
        try {
            return prepare_(i, worker);
        } catch (const std::bad_alloc&) {
            return out_of_memory_();
        }
    }

    void work(std::size_t worker) {
        std::unique_lock lock(mutex_);
        for (;;) {
            claimable_.wait(lock, [&] {
                return stop_ || next_claim_ >= count_ || next_claim_ < next_take_ + window_;
            });
            if (stop_ || next_claim_ >= count_)
                return;
            const std::size_t i = next_claim_++;
            lock.unlock();
            Result result = run(i, worker);
            lock.lock();
            slots_[i % window_].emplace(std::move(result));
            ready_.notify_all();
        }
    }

    std::size_t count_;
    std::size_t window_;
    Prepare prepare_;
    OutOfMemory out_of_memory_;
    std::mutex mutex_;
    std::condition_variable claimable_;        // a result may be claimed, or the work is over
    std::condition_variable ready_;            // a result was made
    std::vector<std::optional<Result>> slots_; // result i at i % window_
    std::size_t next_claim_ = 0;
    std::size_t next_take_ = 0;
    bool stop_ = false;
    std::size_t workers_started_ = 0;
    std::vector<std::jthread> workers_; // last, so that nothing above is gone while they run
};

} // namespace quellmar::platform
