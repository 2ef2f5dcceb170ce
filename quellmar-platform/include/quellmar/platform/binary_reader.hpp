// SPDX-License-Identifier: MIT
#pragma once

// A bounds-checked little-endian reader over bytes in memory: for a program that decodes a file
// type held in an archive, as the table readers do.

#include "quellmar/platform/bin_read_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::platform {

// A little-endian reader over an in-memory byte buffer with a position. Every read either
// yields a whole value or fails with "failed to fill whole buffer" and leaves the position
// unchanged; nothing ever reads past the end. The position may lie beyond the end (after an
// alignment step); only the next read then fails.
class BinaryReader {
public:
    template <typename T> using Result = tl::expected<T, BinReadError>;

    explicit BinaryReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint64_t position() const { return position_; }
    void set_position(std::uint64_t position) { position_ = position; }
    std::uint64_t remaining() const {
        return position_ >= data_.size() ? 0 : data_.size() - position_;
    }

    // The reads are defined here so that decoding loops inline them; only the failure is not.
    [[nodiscard]] Result<std::uint8_t> read_u8() { return narrowed<std::uint8_t>(read_uint(1)); }
    [[nodiscard]] Result<std::uint16_t> read_u16() { return narrowed<std::uint16_t>(read_uint(2)); }
    [[nodiscard]] Result<std::uint32_t> read_u32() { return narrowed<std::uint32_t>(read_uint(4)); }
    [[nodiscard]] Result<std::uint64_t> read_u64() { return read_uint(8); }
    // An unsigned little-endian integer of `width` bytes (1 to 8).
    [[nodiscard]] Result<std::uint64_t> read_uint(std::size_t width) {
        auto bytes = read_bytes(width);
        if (!bytes)
            return tl::unexpected(std::move(bytes.error()));
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;)
            value = (value << 8) | (*bytes)[i];
        return value;
    }

    // A view of the next `count` bytes, valid as long as the underlying buffer.
    [[nodiscard]] Result<std::span<const std::uint8_t>> read_bytes(std::uint64_t count) {
        if (count > remaining())
            return tl::unexpected(end_of_data());
        auto bytes =
            data_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
        position_ += count;
        return bytes;
    }

    template <std::size_t N> [[nodiscard]] Result<std::array<std::uint8_t, N>> read_array() {
        auto bytes = read_bytes(N);
        if (!bytes)
            return tl::unexpected(std::move(bytes.error()));
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i)
            out[i] = (*bytes)[i];
        return out;
    }

    // Moves the position forward to the next multiple of `alignment` (a power of two);
    // fails with "invalid seek to a negative or overflowing position" if that overflows.
    [[nodiscard]] Result<void> align_forward(std::uint64_t alignment);

    // An assertion failure at the current position.
    [[nodiscard]] BinReadError assertion_failure(std::string message) const {
        return BinReadAssertion{std::move(message), position_};
    }

private:
    template <typename T> [[nodiscard]] static Result<T> narrowed(Result<std::uint64_t> value) {
        if (!value)
            return tl::unexpected(std::move(value.error()));
        return static_cast<T>(*value);
    }
    // "failed to fill whole buffer".
    [[nodiscard]] [[gnu::cold]] static BinReadError end_of_data();

    std::span<const std::uint8_t> data_;
    std::uint64_t position_ = 0;
};

} // namespace quellmar::platform
