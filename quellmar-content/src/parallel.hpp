// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/threads.hpp"

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quellmar::content {

using platform::start_threads;

// Runs `work(i)` for every i below `count` on up to `jobs` threads, the calling one included,
// each taking the next i; 0 jobs are taken as 1. `work` must not throw.
void for_each_in_parallel(std::size_t count, unsigned jobs,
                          const std::function<void(std::size_t)>& work);

} // namespace quellmar::content
