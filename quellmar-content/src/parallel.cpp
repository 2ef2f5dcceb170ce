// SPDX-License-Identifier: MIT
#include "parallel.hpp"

#include <algorithm>
#include <atomic>

namespace quellmar::content {

void for_each_in_parallel(std::size_t count, unsigned jobs,
                          const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> worker = [&] {
        // `fetch_add` hands each index to exactly one thread. Each worker ends on its first index
        // at or past `count`.
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    };
    // Declared after `next` and `worker`, so the helpers are joined before the counter they share
    // is destroyed.
    std::vector<std::jthread> helpers;
    // 0 jobs means the calling thread alone, as 1 does.
    const std::size_t threads = std::min<std::size_t>(std::max(jobs, 1U), count);
    // The caller is one of the threads: 8 jobs for 3 items give 3 threads and 2 helpers. With no
    // items `threads` is 0, and the test keeps the subtraction from wrapping.
    start_threads(helpers, threads > 0 ? threads - 1 : 0, worker);
    worker();
}

} // namespace quellmar::content
