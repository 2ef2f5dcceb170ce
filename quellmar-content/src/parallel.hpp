#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quellmar::content {

// Starts up to `count` threads running `body`; fewer when the system refuses more or the
// memory for one cannot be had (the caller then does the work itself). Never throws.
void start_threads(std::vector<std::jthread>& threads, std::size_t count,
                   const std::function<void()>& body);

// Runs `work(i)` for every i below `count` on up to `jobs` threads, the calling one included,
// each taking the next i. `work` must not throw.
void for_each_in_parallel(std::size_t count, unsigned jobs,
                          const std::function<void(std::size_t)>& work);

} // namespace quellmar::content
