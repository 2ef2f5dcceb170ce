// SPDX-License-Identifier: MIT
#include "quellmar/platform/byte_buffer.hpp"

#include "address_sanitizer.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace quellmar::platform {

namespace {

constexpr std::uintptr_t kHugePage = ByteBuffer::kLargeSize;
constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t value, std::size_t to) {
    return (value + to - 1) / to * to;
}

// Maps `length` bytes (a multiple of the page size) that start on a huge-page boundary, by
// mapping a huge page more and giving back what lies before and after the aligned part.
// Null when the system refuses.
std::uint8_t* map_aligned(std::size_t length) {
    const std::size_t reserved = length + kHugePage;
    void* mapping =
        ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start)
        ::munmap(mapping, aligned - start);
    const std::size_t tail = reserved - (aligned - start) - length;
    if (tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

} // namespace

void ByteBuffer::Release::operator()(std::uint8_t* data) const {
    if (mapped_length == 0)
        delete[] data;
    else
        ::munmap(data, mapped_length);
}

std::optional<ByteBuffer> ByteBuffer::try_uninitialized(std::size_t size) {
    if (size > SIZE_MAX / 2)
        return std::nullopt;
    // AddressSanitizer watches only what comes from the allocator: a direct mapping would let
    // an overrun of exactly the buffers that untrusted lengths size go unseen.
    if (size < kLargeSize || kAddressSanitizer) {
        std::uint8_t* data = new (std::nothrow) std::uint8_t[size];
        if (data == nullptr)
            return std::nullopt;
        return ByteBuffer(std::unique_ptr<std::uint8_t[], Release>(data, Release{0}), size);
    }
    const std::size_t length = round_up(size, kPage);
    std::uint8_t* data = map_aligned(length);
    if (data == nullptr)
        return std::nullopt;
    // Advice only; where the kernel declines, the buffer simply keeps its small pages.
    ::madvise(data, size / kHugePage * kHugePage, MADV_HUGEPAGE);
    return ByteBuffer(std::unique_ptr<std::uint8_t[], Release>(data, Release{length}), size);
}

ByteBuffer ByteBuffer::uninitialized(std::size_t size) {
    auto buffer = try_uninitialized(size);
    if (!buffer)
        throw std::bad_alloc();
    return std::move(*buffer);
}

ByteBuffer ByteBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    ByteBuffer buffer = uninitialized(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    return buffer;
}

} // namespace quellmar::platform
