// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <sys/resource.h>

namespace quellmar::test_support {

// Ends the test process with SIGALRM when the scope lasts longer than `seconds`, so that a
// call that blocks for ever fails its test instead of stalling the suite. Each test runs in a
// process of its own, so the alarm ends no other test.
class HangGuard {
public:
    explicit HangGuard(unsigned seconds);
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
    ~HangGuard();
};

// Lowers the soft limit on open files for the scope and restores the former limits after it.
class ScopedOpenFileLimit {
public:
    explicit ScopedOpenFileLimit(std::uint64_t soft_limit);
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
    ~ScopedOpenFileLimit();

private:
    rlimit saved_{};
};

// Lowers the limit on the size of files the process writes, so that a write past it fails
// with EFBIG as on a full disk, and restores the limit and SIGXFSZ afterwards.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes);
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    ~ScopedFileSizeLimit();

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

// The lowest descriptor number that is not open: the number the next open would get.
int lowest_free_descriptor();

} // namespace quellmar::test_support
