// SPDX-License-Identifier: MIT
#include "address_sanitizer.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <new>
#include <span>
#include <vector>

namespace quellmar::platform {
namespace {

constexpr std::size_t kLarge = ByteBuffer::kLargeSize;

// Sizes on both sides of the point where storage stops coming from the allocator in
// unsanitised builds, and one that is not a whole number of pages.
const std::size_t kSizes[] = {0, 1, kLarge - 1, kLarge, kLarge + 1, 2 * kLarge + 4097};

class ByteBufferSizes : public testing::TestWithParam<std::size_t> {};

TEST_P(ByteBufferSizes, HoldsEveryByteOfItsSize) {
    const std::size_t size = GetParam();
    auto buffer = ByteBuffer::try_uninitialized(size);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->size(), size);
    for (std::size_t i = 0; i < size; ++i)
        buffer->data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < size; ++i)
        ASSERT_EQ((*buffer)[i], static_cast<std::uint8_t>(i * 7 + 1)) << "at " << i;

    const ByteBuffer copy = ByteBuffer::copy_of(buffer->span());
    ASSERT_EQ(copy.size(), size);
    EXPECT_TRUE(std::equal(copy.span().begin(), copy.span().end(), buffer->span().begin()));
}

INSTANTIATE_TEST_SUITE_P(AroundTheLargeSize, ByteBufferSizes, testing::ValuesIn(kSizes));

// An empty buffer may own no storage at all, so there is nothing to overrun.
class ByteBufferOverrun : public testing::TestWithParam<std::size_t> {};

TEST_P(ByteBufferOverrun, IsCaughtUnderAddressSanitizer) {
    if (!kAddressSanitizer)
        GTEST_SKIP() << "only a build with AddressSanitizer watches buffer ends";
    const std::size_t size = GetParam();
    auto buffer = ByteBuffer::try_uninitialized(size);
    ASSERT_TRUE(buffer);
    // Through a volatile pointer, so that the write past the end is not optimised away.
    volatile std::uint8_t* end = buffer->data() + size;
    EXPECT_DEATH(*end = 1, "heap-buffer-overflow");
}

INSTANTIATE_TEST_SUITE_P(AroundTheLargeSize, ByteBufferOverrun,
                         testing::ValuesIn(std::span(kSizes).subspan(1)));

TEST(ByteBuffer, ASizeThatCannotBeHadIsRefusedWithoutThrowing) {
    EXPECT_FALSE(ByteBuffer::try_uninitialized(SIZE_MAX));
    EXPECT_FALSE(ByteBuffer::try_uninitialized(SIZE_MAX / 2 + 1));
    EXPECT_THROW((void)ByteBuffer::uninitialized(SIZE_MAX), std::bad_alloc);
}

TEST(ByteBuffer, TruncateKeepsTheFirstBytesAndNeverGrows) {
    ByteBuffer buffer = ByteBuffer::copy_of(std::vector<std::uint8_t>{1, 2, 3, 4});
    buffer.truncate(9);
    EXPECT_EQ(buffer.size(), 4u);
    buffer.truncate(2);
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer[1], 2);
}

} // namespace
} // namespace quellmar::platform
