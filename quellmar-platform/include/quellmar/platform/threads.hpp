// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quellmar::platform {

// Starts up to `count` threads running `body`; fewer when the system refuses more or the
// memory for one cannot be had (the caller then does the work itself). Never throws.
void start_threads(std::vector<std::jthread>& threads, std::size_t count,
                   const std::function<void()>& body);

// The CPUs that this process may run on, at least 1.
[[nodiscard]] unsigned usable_cpus();

} // namespace quellmar::platform
