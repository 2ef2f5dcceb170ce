// SPDX-License-Identifier: MIT
#include "quellmar/platform/descriptor_reserve.hpp"
#include "quellmar/test_support/process_limits.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace quellmar::platform {
namespace {

// Opens descriptors until the process may open no more; closes them when destroyed.
class AllDescriptorsTaken {
public:
    AllDescriptorsTaken() {
        // Any failure ends the loop, not just a full table, so the test has to check open_errno()
        // before it relies on this object.
        for (int fd; (fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;)
            fds_.push_back(fd);
        // Kept at once, because later calls may overwrite errno.
        open_errno_ = errno;
    }
    // A copy would close the same descriptors a second time.
    AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
    AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
    ~AllDescriptorsTaken() {
        for (const int fd : fds_)
            ::close(fd);
    }
    int open_errno() const { return open_errno_; }

private:
    std::vector<int> fds_;
    int open_errno_ = 0;
};

// Whether two descriptors can be had, as a pipe needs them.
bool two_descriptors_free() {
    int fds[2];
    // A failed pipe leaves no descriptors behind, so there is nothing to close.
    if (::pipe(fds) != 0)
        return false;
    ::close(fds[0]);
    ::close(fds[1]);
    return true;
}

TEST(DescriptorReserve, GivesTwoDescriptorsBackWhenAllAreTaken) {
    // A limit a little above the lowest free number keeps the filling loop short.
    const test_support::ScopedOpenFileLimit limit(
        static_cast<std::uint64_t>(test_support::lowest_free_descriptor()) + 8);
    // Must come before AllDescriptorsTaken, or there would be nothing left for it to hold.
    DescriptorReserve reserve;
    const AllDescriptorsTaken taken;
    ASSERT_EQ(taken.open_errno(), EMFILE);
    EXPECT_FALSE(two_descriptors_free());
    reserve.release();
    EXPECT_TRUE(two_descriptors_free());
}

TEST(DescriptorReserve, HoldsDescriptorsUntilReleasedOrDestroyed) {
    const int next = test_support::lowest_free_descriptor();
    {
        DescriptorReserve reserve;
        EXPECT_NE(test_support::lowest_free_descriptor(), next);
        reserve.release();
        // A second release must change nothing.
        reserve.release();
        EXPECT_EQ(test_support::lowest_free_descriptor(), next);
    }
    {
        // Not released here, so the destructor has to give the descriptors back.
        const DescriptorReserve reserve;
        EXPECT_NE(test_support::lowest_free_descriptor(), next);
    }
    EXPECT_EQ(test_support::lowest_free_descriptor(), next);
}

} // namespace
} // namespace quellmar::platform
