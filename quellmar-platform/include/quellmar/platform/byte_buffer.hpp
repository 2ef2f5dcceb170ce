// SPDX-License-Identifier: MIT
#pragma once

// The owned bytes that the readers hand over (an entry's data, a table's texts): for a program that
// keeps or passes on what it read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace quellmar::platform {

// An owned run of bytes whose storage is not zero-filled when it is allocated: a buffer sized
// from an untrusted length (up to 4 GiB) costs only the pages that are actually written.
//
// Buffers of at least kLargeSize bytes are mapped directly and their whole 2 MiB stretches
// are offered to the kernel as transparent huge pages: handing out fresh memory one 4 KiB
// page at a time is by far the largest cost of filling a multi-megabyte buffer, and a huge
// page costs one fault instead of 512. Only stretches that lie wholly inside the buffer are
// offered, so that a buffer never holds more memory than its size. Builds with
// AddressSanitizer take every buffer from the allocator, so that an overrun is caught.
class ByteBuffer {
public:
    static constexpr std::size_t kLargeSize = std::size_t{2} << 20;

    ByteBuffer() = default;
    // Uninitialised storage of `size` bytes; throws std::bad_alloc like `new`.
    static ByteBuffer uninitialized(std::size_t size);
    // The same without throwing: empty when the memory cannot be had. For sizes read from
    // files, which may claim gigabytes.
    [[nodiscard]] static std::optional<ByteBuffer> try_uninitialized(std::size_t size);
    static ByteBuffer copy_of(std::span<const std::uint8_t> bytes);

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // Keeps the first `size` bytes (no reallocation); `size` must not exceed size().
    void truncate(std::size_t size) {
        if (size < size_)
            size_ = size;
    }

private:
    // Frees storage from `new[]` (mapped_length 0) or unmaps a direct mapping.
    struct Release {
        std::size_t mapped_length; // 0 for storage from new[]
        void operator()(std::uint8_t* data) const;
    };

    ByteBuffer(std::unique_ptr<std::uint8_t[], Release> data, std::size_t size)
        : data_(std::move(data)), size_(size) {}

    std::unique_ptr<std::uint8_t[], Release> data_;
    std::size_t size_ = 0;
};

} // namespace quellmar::platform
