/*
 * Reads the soft limit on open descriptors and raises it to the hard limit, the most an
 * unprivileged process may set.
 */
#include "quellmar/platform/open_file_limit.hpp"

#include <sys/resource.h>

namespace quellmar::platform {

void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::uint64_t> open_file_limit() {
    struct rlimit limit {};
    // An unlimited value gives nullopt, just like a failed query.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace quellmar::platform
