// SPDX-License-Identifier: MIT
#pragma once

// Progress counters that long operations fill in: for a program that shows how far a check, listing
// or write has got.

#include <atomic>
#include <cstdint>

namespace quellmar::platform {

// How far a long operation has got, for a display that shows it while the operation runs.
// The threads doing the work add to it as they go; any other thread may read it at any moment.
// Relaxed atomics: a reader sees each counter somewhere between two of its updates, which is
// all a display needs, and an update costs no more than an uncontended increment. What a
// unit is (an archive, an entry, a key) is the operation's to say; a total of zero is unknown.
struct ProgressCounters {
    std::atomic<std::uint64_t> units_done{0};
    std::atomic<std::uint64_t> units_total{0};
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> bytes_total{0};

    void add_units(std::uint64_t count) { units_done.fetch_add(count, std::memory_order_relaxed); }
    void add_bytes(std::uint64_t count) { bytes_done.fetch_add(count, std::memory_order_relaxed); }
    void add_units_total(std::uint64_t count) {
        units_total.fetch_add(count, std::memory_order_relaxed);
    }
    void add_bytes_total(std::uint64_t count) {
        bytes_total.fetch_add(count, std::memory_order_relaxed);
    }
};

// A snapshot of ProgressCounters.
struct ProgressSnapshot {
    std::uint64_t units_done = 0;
    std::uint64_t units_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

[[nodiscard]] inline ProgressSnapshot snapshot(const ProgressCounters& counters) {
    return {.units_done = counters.units_done.load(std::memory_order_relaxed),
            .units_total = counters.units_total.load(std::memory_order_relaxed),
            .bytes_done = counters.bytes_done.load(std::memory_order_relaxed),
            .bytes_total = counters.bytes_total.load(std::memory_order_relaxed)};
}

} // namespace quellmar::platform
