// SPDX-License-Identifier: MIT
#include "quellmar/platform/parallel_for.hpp"

#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace quellmar::platform {

namespace {

struct Loop {
    std::size_t count;
    const std::function<void(std::size_t)>& work;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> out_of_memory{false};

    void run() noexcept {
        for (std::size_t i = next.fetch_add(1); i < count && !out_of_memory;
             i = next.fetch_add(1)) {
            try {
                work(i);
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
        }
    }
};

} // namespace

bool parallel_for(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work) {
    Loop loop{count, work};
    {
        // One pointer: held in the function itself, so that making it allocates nothing.
        const std::function<void()> worker = [&loop] { loop.run(); };
        std::vector<std::jthread> helpers;
        // 0 jobs means the calling thread alone, as 1 does.
        const std::size_t threads = std::min<std::size_t>(std::max(jobs, 1U), count);
        start_threads(helpers, threads > 0 ? threads - 1 : 0, worker);
        loop.run();
    }
    return !loop.out_of_memory;
}

} // namespace quellmar::platform
