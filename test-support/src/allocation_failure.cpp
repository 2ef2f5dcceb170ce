#include "quellmar/test_support/allocation_failure.hpp"

#include <cstdlib>
#include <new>

// The global operator new and delete of the test executables that link this file. Storage
// comes from malloc, so that AddressSanitizer still watches every byte.

namespace {

// Plain thread-local values: reading them can never allocate.
thread_local bool armed = false;
thread_local std::size_t remaining = 0;
thread_local bool failed = false;

bool this_allocation_fails() {
    if (!armed)
        return false;
    if (remaining > 0) {
        --remaining;
        return false;
    }
    armed = false;
    failed = true;
    return true;
}

void* allocate(std::size_t size) noexcept {
    if (this_allocation_fails())
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace quellmar::test_support {

AllocationFailure::AllocationFailure(std::size_t index) {
    remaining = index;
    failed = false;
    armed = true;
}

AllocationFailure::~AllocationFailure() {
    armed = false;
}

bool AllocationFailure::injected() const {
    return failed;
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
    std::free(storage);
}

void operator delete[](void* storage) noexcept {
    std::free(storage);
}

void operator delete(void* storage, std::size_t) noexcept {
    std::free(storage);
}

void operator delete[](void* storage, std::size_t) noexcept {
    std::free(storage);
}

void operator delete(void* storage, const std::nothrow_t&) noexcept {
    std::free(storage);
}

void operator delete[](void* storage, const std::nothrow_t&) noexcept {
    std::free(storage);
}
