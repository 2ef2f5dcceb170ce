// SPDX-License-Identifier: MIT
#include "payload_pipeline.hpp"

#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <new>

namespace quellmar::dat {

PayloadPipeline::PayloadPipeline(std::size_t count, unsigned jobs, Prepare prepare)
    : count_(count), window_(std::max(jobs, 1u) + 1), prepare_(std::move(prepare)),
      slots_(window_) {
    // With a single job the caller's thread does the work as it takes each result.
    if (jobs <= 1)
        return;
    // The results made ahead follow the workers that could be started, which may be fewer
    // than asked: they are set before any worker claims one.
    const std::lock_guard lock(mutex_);
    platform::start_threads(workers_, std::min<std::size_t>(jobs, count), [this] {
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

PayloadPipeline::~PayloadPipeline() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    claimable_.notify_all();
    workers_.clear();
}

DatResult<PreparedPayload> PayloadPipeline::run(std::size_t i, std::size_t worker) noexcept {
    try {
        return prepare_(i, worker);
    } catch (const std::bad_alloc&) {
        return tl::unexpected(DatError(platform::IoError::out_of_memory()));
    }
}

void PayloadPipeline::work(std::size_t worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        claimable_.wait(lock, [&] {
            return stop_ || next_claim_ >= count_ || next_claim_ < next_take_ + window_;
        });
        if (stop_ || next_claim_ >= count_)
            return;
        const std::size_t i = next_claim_++;
        lock.unlock();
        DatResult<PreparedPayload> result = run(i, worker);
        lock.lock();
        slots_[i % window_].emplace(std::move(result));
        ready_.notify_all();
    }
}

DatResult<PreparedPayload> PayloadPipeline::take(std::size_t i) {
    std::unique_lock lock(mutex_);
    std::optional<DatResult<PreparedPayload>>& slot = slots_[i % window_];
    while (!slot) {
        if (next_claim_ == i) {
            // No worker has claimed it yet, or none could be started: made here.
            ++next_claim_;
            lock.unlock();
            DatResult<PreparedPayload> result = run(i, 0);
            lock.lock();
            slot.emplace(std::move(result));
            break;
        }
        ready_.wait(lock);
    }
    DatResult<PreparedPayload> result = std::move(*slot);
    slot.reset();
    next_take_ = i + 1;
    lock.unlock();
    claimable_.notify_all();
    return result;
}

} // namespace quellmar::dat
