// SPDX-License-Identifier: MIT
#include "quellmar/platform/threads.hpp"

#include "quellmar/platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace quellmar::platform {

namespace {

// The memory that a worker works with (its buffers, a decoder or a compressor and the entries
// they hold), and what the calling thread keeps for its own, beyond what is mapped already.
constexpr std::uint64_t kWorkerRoom = std::uint64_t{16} << 20;
constexpr std::uint64_t kCallerRoom = std::uint64_t{16} << 20;

// The address space that a new thread's stack takes, with its guard page.
std::uint64_t thread_stack_bytes() {
    std::size_t size = std::size_t{8} << 20;
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        std::size_t stack = 0;
        if (::pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > 0)
            size = stack;
        ::pthread_attr_destroy(&attributes);
    }
    return size + static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The address space that the process maps now (the first field of /proc/self/statm, in
// pages); empty when it cannot be told.
std::optional<std::uint64_t> mapped_bytes() {
    UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char text[128];
    ssize_t got = 0;
    do
        got = ::read(fd.get(), text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    fd.reset();
    if (got <= 0)
        return std::nullopt;
    std::uint64_t pages = 0;
    bool digits = false;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
        digits = true;
    }
    if (!digits)
        return std::nullopt;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

std::size_t threads_the_address_space_allows(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const std::optional<std::uint64_t> mapped = mapped_bytes();
    if (!mapped)
        return wanted;
    const std::uint64_t room = limit.rlim_cur > *mapped ? limit.rlim_cur - *mapped : 0;
    if (room <= kCallerRoom)
        return 0;
    const std::uint64_t fit = (room - kCallerRoom) / (thread_stack_bytes() + kWorkerRoom);
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fit));
}

unsigned default_workers() {
    const unsigned cpus = usable_cpus();
    return static_cast<unsigned>(
        std::clamp<std::size_t>(threads_the_address_space_allows(cpus), 1, cpus));
}

void start_threads(std::vector<std::jthread>& threads, std::size_t count,
                   const std::function<void()>& body) {
    count = threads_the_address_space_allows(count);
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
