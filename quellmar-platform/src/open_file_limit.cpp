// SPDX-License-Identifier: MIT
#include "quellmar/platform/open_file_limit.hpp"

#include "quellmar/platform/open_directory.hpp"

#include <dirent.h>
#include <sys/resource.h>

namespace quellmar::platform {

// Raises the soft limit on open descriptors to the hard one, which needs no privilege, and reports
// the current soft limit and descriptor count; a failed raise is silent.
void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::uint64_t> open_file_limit() {
    struct rlimit limit {};
    // No limit gives nullopt just as a failed query does, so callers cannot tell them apart.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> open_descriptor_count() {
    const OpenDirectory listing = open_directory("/proc/self/fd");
    if (!listing)
        return std::nullopt;
    // Every entry but "." and ".." is a descriptor, the listing's own among them.
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(listing.get()))
        if (entry->d_name[0] != '.')
            ++entries;
    // With 0, 1, 2 and the listing's 3 open, four entries give 3.
    return entries > 0 ? entries - 1 : 0;
}

} // namespace quellmar::platform
