// SPDX-License-Identifier: MIT
#include "common/heap_reuse.hpp"

#include <algorithm>
#include <cstdint>
#include <malloc.h>
#include <sys/resource.h>

namespace quellmar::tools {

void keep_freed_memory_for_reuse() {
    constexpr std::uint64_t kLargest = std::uint64_t{32} << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargest));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargest));
        return;
    }
    // Under a limit on the address space, what the heap keeps counts against it: each thread's
    // arena reserves 64 MiB of it, and freed memory kept for reuse stays mapped. So a few
    // arenas for all the threads (one for each 512 MiB of the limit), and less kept.
    const std::uint64_t bytes = limit.rlim_cur;
    const auto arenas = static_cast<int>(std::clamp<std::uint64_t>(bytes >> 29, 1, 8));
    mallopt(M_ARENA_MAX, arenas);
    const std::uint64_t largest = std::clamp<std::uint64_t>(bytes / 32, 128 << 10, kLargest);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * largest));
}

} // namespace quellmar::tools
