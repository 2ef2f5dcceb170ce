// SPDX-License-Identifier: MIT
#include "quellmar/platform/open_file_limit.hpp"
#include "quellmar/test_support/process_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quellmar::platform {
namespace {

// A limit that leaves a few descriptors free whatever the test process holds.
std::uint64_t a_little_above_the_open_files() {
    // With descriptors 0 to 2 open, the lowest free one is 3 and the limit becomes 13.
    return static_cast<std::uint64_t>(test_support::lowest_free_descriptor()) + 10;
}

TEST(OpenFileLimit, IsTheCurrentSoftLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::uint64_t lowered = a_little_above_the_open_files();
    // A soft limit may not exceed the hard one, and equal values would not show which of them
    // open_file_limit() reports.
    ASSERT_LT(lowered, limit.rlim_max);
    const test_support::ScopedOpenFileLimit scope(lowered);
    EXPECT_EQ(open_file_limit(), lowered);
}

TEST(OpenFileLimit, RaisingItReachesTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Lowering the soft limit first gives the raise something to do even where both limits start
    // out equal.
    const test_support::ScopedOpenFileLimit scope(a_little_above_the_open_files());
    raise_open_file_limit();
    EXPECT_EQ(open_file_limit(), limit.rlim_max);
}

} // namespace
} // namespace quellmar::platform
