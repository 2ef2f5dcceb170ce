#pragma once

#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quellmar::dat {

// One-shot zstd decompression into a buffer of exactly `capacity` bytes; the result holds
// the bytes produced. Any library error is a failure without detail.
std::optional<platform::ByteBuffer> decompress_zstd(std::span<const std::uint8_t> compressed,
                                                    std::size_t capacity);

} // namespace quellmar::dat
