// SPDX-License-Identifier: MIT
#include "quellmar/test_support/allocation_failure.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

// The global operator new and delete of the test executables that link this file. Storage
// comes from malloc, so that AddressSanitizer still watches every byte.

namespace {

// Armed for the whole process, so that the threads an operation starts count too. Lock-free
// atomics: reading them can never allocate.
std::atomic<bool> armed{false};
// The allocations still to let through; the one that finds it at zero fails.
std::atomic<std::ptrdiff_t> remaining{0};
std::atomic<bool> failed{false};

bool this_allocation_fails() {
    if (!armed.load(std::memory_order_acquire))
        return false;
    // Exactly one allocation, on whichever thread, takes the count from zero.
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 0)
        return false;
    armed.store(false, std::memory_order_release);
    failed.store(true, std::memory_order_release);
    return true;
}

// The bytes that operator new holds, and the most it held since the last reset.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* allocate(std::size_t size) noexcept {
    if (this_allocation_fails())
        return nullptr;
    void* storage = std::malloc(size == 0 ? 1 : size);
    if (storage != nullptr) {
        const std::size_t live =
            live_bytes.fetch_add(::malloc_usable_size(storage)) + ::malloc_usable_size(storage);
        std::size_t peak = peak_bytes.load();
        while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
        }
    }
    return storage;
}

void release(void* storage) noexcept {
    if (storage != nullptr)
        live_bytes.fetch_sub(::malloc_usable_size(storage));
    std::free(storage);
}

} // namespace

namespace quellmar::test_support {

AllocationFailure::AllocationFailure(std::size_t index) {
    remaining.store(static_cast<std::ptrdiff_t>(index));
    failed.store(false);
    armed.store(true, std::memory_order_release);
}

AllocationFailure::~AllocationFailure() {
    armed.store(false, std::memory_order_release);
}

bool AllocationFailure::injected() const {
    return failed.load(std::memory_order_acquire);
}

AllocationPeak::AllocationPeak() : start_(live_bytes.load()) {
    peak_bytes.store(start_);
}

std::size_t AllocationPeak::bytes() const {
    const std::size_t peak = peak_bytes.load();
    return peak > start_ ? peak - start_ : 0;
}

} // namespace quellmar::test_support

void* operator new(std::size_t size) {
    if (void* storage = allocate(size))
        return storage;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    if (void* storage = allocate(size))
        return storage;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}

void operator delete(void* storage) noexcept {
    release(storage);
}

void operator delete[](void* storage) noexcept {
    release(storage);
}

void operator delete(void* storage, std::size_t) noexcept {
    release(storage);
}

void operator delete[](void* storage, std::size_t) noexcept {
    release(storage);
}

void operator delete(void* storage, const std::nothrow_t&) noexcept {
    release(storage);
}

void operator delete[](void* storage, const std::nothrow_t&) noexcept {
    release(storage);
}
