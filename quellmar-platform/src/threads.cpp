// SPDX-License-Identifier: MIT
#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <new>
#include <sched.h>
#include <system_error>

namespace quellmar::platform {

void start_threads(std::vector<std::jthread>& threads, std::size_t count,
                   const std::function<void()>& body) {
    try {
        threads.reserve(threads.size() + count);
        for (std::size_t j = 0; j < count; ++j)
            threads.emplace_back(body);
    } catch (const std::system_error&) {
        // RLIMIT_NPROC, a pids cgroup or the system's own limit: go on with fewer.
    } catch (const std::bad_alloc&) {
        // The thread's state could not be allocated: the same.
    }
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

} // namespace quellmar::platform
