// SPDX-License-Identifier: MIT
#include "quellmar/platform/threads.hpp"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quellmar::platform {
namespace {

std::uint64_t page_size() {
    return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the process maps now, as the kernel counts it against RLIMIT_AS.
std::uint64_t mapped_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * page_size();
}

// What one more thread is given: its stack and guard, and 16 MiB to work with.
std::uint64_t one_thread() {
    pthread_attr_t attributes;
    std::size_t stack = 0;
    EXPECT_EQ(::pthread_getattr_default_np(&attributes), 0);
    EXPECT_EQ(::pthread_attr_getstacksize(&attributes, &stack), 0);
    ::pthread_attr_destroy(&attributes);
    return stack + page_size() + (std::uint64_t{16} << 20);
}

// The threads allowed of `wanted` with the soft limit on the address space at `limit`: set,
// asked and restored with nothing allocated between.
std::size_t allowed_under(std::uint64_t limit, std::size_t wanted) {
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    if (::setrlimit(RLIMIT_AS, &lowered) != 0)
        return static_cast<std::size_t>(-1);
    const std::size_t allowed = threads_the_address_space_allows(wanted);
    ::setrlimit(RLIMIT_AS, &saved);
    return allowed;
}

TEST(ThreadsTheAddressSpaceAllows, AreAllWithoutALimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "the tests run under a limit on the address space";
    EXPECT_EQ(threads_the_address_space_allows(1000), 1000u);
    EXPECT_GE(default_workers(), 1u);
    EXPECT_EQ(default_workers(), usable_cpus());
}

// The calling thread keeps 16 MiB beyond what is mapped, and each thread takes its stack and
// 16 MiB more: the limit allows as many as that room holds, never more than wanted.
TEST(ThreadsTheAddressSpaceAllows, AreAsManyAsTheRoomLeftHolds) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY)
        GTEST_SKIP() << "the hard limit on the address space is set";
    const std::uint64_t thread = one_thread();
    for (const std::size_t fit : {0U, 1U, 3U}) {
        SCOPED_TRACE(fit);
        // Half a thread's room of slack for what the process maps meanwhile.
        const std::uint64_t room = (std::uint64_t{16} << 20) + fit * thread + thread / 2;
        const std::size_t of_ten = allowed_under(mapped_now() + room, 10);
        const std::size_t of_two = allowed_under(mapped_now() + room, 2);
        EXPECT_EQ(of_ten, fit);
        EXPECT_EQ(of_two, std::min<std::size_t>(fit, 2));
    }
    EXPECT_EQ(allowed_under(mapped_now() / 2, 10), 0u);
}

// Threads that the address space has no room for are not started: the caller does the work.
TEST(StartThreads, StartsNoMoreThanTheAddressSpaceAllows) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY)
        GTEST_SKIP() << "the hard limit on the address space is set";
    std::vector<std::jthread> threads;
    threads.reserve(8);
    rlimit lowered = limit;
    lowered.rlim_cur = mapped_now() + (std::uint64_t{16} << 20) + one_thread() / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
    start_threads(threads, 8, [] {});
    ::setrlimit(RLIMIT_AS, &limit);
    EXPECT_TRUE(threads.empty());
    threads.clear();
    start_threads(threads, 3, [] {});
    EXPECT_EQ(threads.size(), 3u);
}

} // namespace
} // namespace quellmar::platform
