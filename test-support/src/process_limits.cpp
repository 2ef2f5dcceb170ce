/*
 * Changes process-wide limits for the lifetime of a guard object, and probes which descriptor
 * number comes next.
 */
#include "quellmar/test_support/process_limits.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quellmar::test_support {

// A process has one alarm, so a nested guard replaces the outer one's timer, and destroying either
// cancels it.
HangGuard::HangGuard(unsigned seconds) {
    ::alarm(seconds);
}

HangGuard::~HangGuard() {
    ::alarm(0);
}

ScopedOpenFileLimit::ScopedOpenFileLimit(std::uint64_t soft_limit) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    // The hard limit stays as it was, since an unprivileged process could not raise it again.
    const rlimit lowered{static_cast<rlim_t>(soft_limit), saved_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        throw std::system_error(errno, std::generic_category(), "setrlimit");
}

ScopedOpenFileLimit::~ScopedOpenFileLimit() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
}

int lowest_free_descriptor() {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open");
    ::close(fd);
    // POSIX open returns the lowest unused number, which close has just freed again.
    return fd;
}

} // namespace quellmar::test_support
