// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>

namespace quellmar::platform {

// Runs work(i) for every i below `count` on up to `jobs` threads, the calling one included,
// each taking the next i not yet started; 0 jobs are taken as 1, and when no thread can be
// started the calling thread runs every i itself, in order. A work(i) that runs out of memory
// (throws std::bad_alloc) stops the loop: no i starts after it, the others that run finish,
// and the result is false. `work` throws nothing else.
[[nodiscard]] bool parallel_for(std::size_t count, unsigned jobs,
                                const std::function<void(std::size_t)>& work);

} // namespace quellmar::platform
