#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace quellmar::platform {

// An owned run of bytes whose storage is not zero-filled when it is allocated: a buffer sized
// from an untrusted length (up to 4 GiB) costs only the pages that are actually written.
class ByteBuffer {
public:
    ByteBuffer() = default;
    // Uninitialised storage of `size` bytes; throws std::bad_alloc like `new`.
    static ByteBuffer uninitialized(std::size_t size) {
        return ByteBuffer(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size);
    }
    // The same without throwing: empty when the memory cannot be had. For sizes read from
    // files, which may claim gigabytes.
    static std::optional<ByteBuffer> try_uninitialized(std::size_t size) {
        std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[size]);
        if (!data) return std::nullopt;
        return ByteBuffer(std::move(data), size);
    }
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
        if (size < size_) size_ = size;
    }

private:
    ByteBuffer(std::unique_ptr<std::uint8_t[]> data, std::size_t size)
        : data_(std::move(data)), size_(size) {}

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

} // namespace quellmar::platform
