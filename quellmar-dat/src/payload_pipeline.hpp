// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace quellmar::dat {

// One entry's data as read, and the form in which it is stored.
struct PreparedPayload {
    platform::ByteBuffer owned; // the data when it was read from a file
    // The data, in `owned` or the caller's buffer; none for a compressed file, whose data is
    // decoded only to be measured.
    std::span<const std::uint8_t> data;
    std::optional<std::size_t> frame_data_size; // a compressed file's: what its frame gives
    platform::ByteBuffer frame;                 // its zstd frame, when that is shorter
    std::size_t frame_size = 0;                 // 0: stored as it is
    std::uint64_t digest = 0;                   // of `data`, to find identical payloads
    bool copied = false;                        // `data` is another archive's stored payload

    std::size_t data_size() const { return frame_data_size.value_or(data.size()); }
    std::span<const std::uint8_t> stored() const {
        return frame_size > 0 ? frame.span().first(frame_size) : data;
    }
};

// Runs prepare(i) for every i below `count` on worker threads and hands the results out in
// the order of i, so that what is written never depends on which thread was quicker. At most
// `window` results are made ahead of the one taken next, which bounds the memory they hold.
// When no thread can be started the caller's thread prepares each result as it takes it.
// prepare(i, worker) learns which thread runs it: 0 for the caller's, 1 to `jobs` for the
// workers', so that each may keep state of its own from one call to the next.
class PayloadPipeline {
public:
    using Prepare = std::function<DatResult<PreparedPayload>(std::size_t i, std::size_t worker)>;

    PayloadPipeline(std::size_t count, unsigned jobs, Prepare prepare);
    PayloadPipeline(const PayloadPipeline&) = delete;
    PayloadPipeline& operator=(const PayloadPipeline&) = delete;
    // Stops the workers and waits for them.
    ~PayloadPipeline();

    // The result for `i`, which must be the one after the last taken (0 first).
    [[nodiscard]] DatResult<PreparedPayload> take(std::size_t i);

private:
    void work(std::size_t worker);
    // prepare(i, worker), with want of memory as a result rather than an exception.
    DatResult<PreparedPayload> run(std::size_t i, std::size_t worker) noexcept;

    std::size_t count_;
    std::size_t window_;
    Prepare prepare_;
    std::mutex mutex_;
    std::condition_variable claimable_; // a result may be claimed, or the work is over
    std::condition_variable ready_;     // a result was made
    std::vector<std::optional<DatResult<PreparedPayload>>> slots_; // result i at i % window_
    std::size_t next_claim_ = 0;
    std::size_t next_take_ = 0;
    bool stop_ = false;
    std::size_t workers_started_ = 0;
    std::vector<std::jthread> workers_; // last, so that nothing above is gone while they run
};

} // namespace quellmar::dat
