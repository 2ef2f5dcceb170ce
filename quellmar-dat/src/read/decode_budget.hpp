// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quellmar::dat {

// The memory that the decoders of all threads may hold together beyond a small part each: a
// decoder takes a lease on the bytes it is about to allocate for a large window or a whole
// payload, and gives it back once the payload is decoded. A lease that does not fit beside
// the others waits for them, unless nothing is held: a single payload that needs more than the
// whole budget is still decoded, alone. So many workers never need more memory than the
// largest payload's decoding, or the budget, whichever is more, where one worker alone fits.
//
// A thread that holds a lease already (one that compares two entries' data) is granted another
// at once: it never waits for itself, nor for a thread that waits for it. A lease is given
// back on the thread that took it.
class DecodeBudget {
public:
    // The budget that the process's decoders share.
    static constexpr std::size_t kSharedBytes = std::size_t{64} << 20;

    explicit DecodeBudget(std::size_t limit) : limit_(limit) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        // Gives the bytes back.
        void reset() noexcept;
        [[nodiscard]] std::size_t bytes() const { return bytes_; }

    private:
        friend class DecodeBudget;
        Lease(DecodeBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

        DecodeBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // A lease on `bytes`, once they fit (see above).
    [[nodiscard]] Lease acquire(std::size_t bytes);

    // The bytes that leases hold now.
    [[nodiscard]] std::size_t held() const;

    // The budget of the process, DecodeBudget::kSharedBytes.
    [[nodiscard]] static DecodeBudget& shared();

private:
    void release(std::size_t bytes) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t limit_;
    std::size_t held_ = 0;
};

} // namespace quellmar::dat
