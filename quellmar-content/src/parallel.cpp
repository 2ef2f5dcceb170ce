// SPDX-License-Identifier: MIT
#include "parallel.hpp"

#include <algorithm>
#include <atomic>

namespace quellmar::content {

void for_each_in_parallel(std::size_t count, unsigned jobs,
                          const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    };
    std::vector<std::jthread> helpers;
    start_threads(helpers, std::min<std::size_t>(jobs, count) - (count > 0 ? 1 : 0), worker);
    worker();
}

} // namespace quellmar::content
