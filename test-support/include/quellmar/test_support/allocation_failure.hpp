// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace quellmar::test_support {

// While it lives, makes the allocation with this index (counted from 0, on every thread of the
// process, so that the workers of an operation are failed too) fail: the throwing forms of operator
// new throw std::bad_alloc, the nothrow forms return null. Only in test executables that link
// quellmar::allocation_failure, which replaces the global operator new.
class AllocationFailure {
public:
    explicit AllocationFailure(std::size_t index);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    // Whether the allocation was reached and failed.
    [[nodiscard]] bool injected() const;
};

// While it lives, the most memory that operator new held at once on all threads, above what
// it held when the object was made. Only where AllocationFailure works; one at a time.
class AllocationPeak {
public:
    AllocationPeak();
    [[nodiscard]] std::size_t bytes() const;

private:
    std::size_t start_;
};

// Runs `operation` with its first allocation failing, then its second, and so on, and hands
// each result to `check(result, injected)`; ends with the first run that makes fewer
// allocations than the one chosen to fail. Returns the number of runs in which an allocation
// failed. Only `operation` runs with a failure armed, never `check`.
template <typename Operation, typename Check>
std::size_t sweep_allocation_failures(Operation&& operation, Check&& check) {
    for (std::size_t index = 0;; ++index) {
        std::optional<decltype(operation())> result;
        bool injected = false;
        {
            const AllocationFailure failure(index);
            result.emplace(operation());
            injected = failure.injected();
        }
        check(std::move(*result), injected);
        if (!injected)
            return index;
    }
}

} // namespace quellmar::test_support
