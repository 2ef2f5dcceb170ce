// SPDX-License-Identifier: MIT
#include "read/decode_budget.hpp"

#include <algorithm>
#include <utility>

namespace quellmar::dat {

namespace {

// The leases that the calling thread holds, from any budget.
thread_local std::size_t leases_on_this_thread = 0;

} // namespace

// The source is left without a budget, so its destructor gives nothing back and the bytes are
// released once.
DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The bytes already held go back before the other lease is taken over.
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void DecodeBudget::Lease::reset() noexcept {
    if (budget_ != nullptr)
        budget_->release(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

DecodeBudget::Lease DecodeBudget::acquire(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // held_ can exceed limit_ after an oversized or nested lease, and std::min keeps the
    // subtraction from wrapping. With a limit of 64 and 40 held, 24 fits and 25 waits.
    if (leases_on_this_thread == 0)
        freed_.wait(lock, [&] { return held_ == 0 || bytes <= limit_ - std::min(held_, limit_); });
    held_ += bytes;
    ++leases_on_this_thread;
    return Lease(this, bytes);
}

void DecodeBudget::release(std::size_t bytes) noexcept {
    {
        const std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    --leases_on_this_thread;
    // Waiters want different amounts; waking just one could pick a lease that still does not fit.
    freed_.notify_all();
}

std::size_t DecodeBudget::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

DecodeBudget& DecodeBudget::shared() {
    static DecodeBudget budget(kSharedBytes);
    return budget;
}

} // namespace quellmar::dat
