// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/io_error.hpp"

#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::platform {

// Reads from `fd` at `offset` into the buffer until it is full or the file ends, retrying
// interrupted and short reads: how many bytes it read.
[[nodiscard]] tl::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> buffer,
                                                         std::uint64_t offset);

// Fills the whole buffer with the bytes of `fd` at `offset`, retrying interrupted and short
// reads; a file that ends first is the early-end error. A zero-length request does nothing.
[[nodiscard]] tl::expected<void, IoError> read_exact_at(int fd, std::span<std::uint8_t> buffer,
                                                        std::uint64_t offset);

} // namespace quellmar::platform
