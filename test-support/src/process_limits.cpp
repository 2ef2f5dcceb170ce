// SPDX-License-Identifier: MIT
#include "quellmar/test_support/process_limits.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quellmar::test_support {

// Unless SIGALRM is handled or blocked, its default action ends the process. A process has a
// single alarm, so a second guard replaces the first, and whichever ends first cancels it.
HangGuard::HangGuard(unsigned seconds) {
    ::alarm(seconds);
}

HangGuard::~HangGuard() {
    ::alarm(0);
}

ScopedOpenFileLimit::ScopedOpenFileLimit(std::uint64_t soft_limit) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    // The hard limit stays, so that the destructor may raise the soft one again without
    // privileges.
    const rlimit lowered{static_cast<rlim_t>(soft_limit), saved_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        throw std::system_error(errno, std::generic_category(), "setrlimit");
}

ScopedOpenFileLimit::~ScopedOpenFileLimit() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0)
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
    // process, so this precedes the lowered limit.
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, saved_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0)
        throw std::system_error(errno, std::generic_category(), "setrlimit");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, so that no write meets the low limit with the old handler.
    std::signal(SIGXFSZ, saved_handler_);
}

// POSIX gives open the lowest free number, which closing frees again: with only 0, 1 and 2 in use,
// the result is 3.
int lowest_free_descriptor() {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open");
    ::close(fd);
    return fd;
}

} // namespace quellmar::test_support
