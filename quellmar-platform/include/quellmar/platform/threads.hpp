// SPDX-License-Identifier: MIT
#pragma once

// Worker threads that the system may refuse, and the default number of workers: for a program that
// chooses the jobs of a check, comparison or write.

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace quellmar::platform {

// Starts up to `count` threads running `body`; fewer when the system refuses more, the memory
// for one cannot be had, or the limit on the address space leaves no room for more (see
// threads_the_address_space_allows): the caller then does the work itself. Never throws.
void start_threads(std::vector<std::jthread>& threads, std::size_t count,
                   const std::function<void()>& body);

// The CPUs that this process may run on, at least 1.
[[nodiscard]] unsigned usable_cpus();

// Of `wanted` more threads, how many the limit on the address space (RLIMIT_AS) leaves room
// for: each takes its stack and room for the memory that it works with, beside what the
// process maps already and room for the calling thread's own work. All of them when there is
// no limit. A run that fits with one worker then never fails for want of address space because
// it was given many.
[[nodiscard]] std::size_t threads_the_address_space_allows(std::size_t wanted);

// The number of workers that a run takes when it is not told: one per usable CPU, no more than
// the address space leaves room for, and at least 1.
[[nodiscard]] unsigned default_workers();

// The one place where a run that takes a number of workers decides it: `jobs` when it was
// told, default_workers() when not. The toolkit's options hold it unresolved.
[[nodiscard]] inline unsigned workers(std::optional<unsigned> jobs) {
    return jobs ? *jobs : default_workers();
}

} // namespace quellmar::platform
