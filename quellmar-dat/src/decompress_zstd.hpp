#pragma once

#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::dat {

// Why a decompression produced nothing: the memory it needed could not be had (the output
// buffer or zstd's own context), or the frame is not one that zstd decodes into `capacity`
// bytes (damaged, truncated, or larger). Only the second says anything about the data.
enum class ZstdFailure { out_of_memory, damaged };

// One-shot zstd decompression into a buffer of exactly `capacity` bytes; the result holds
// the bytes produced.
[[nodiscard]] tl::expected<platform::ByteBuffer, ZstdFailure>
decompress_zstd(std::span<const std::uint8_t> compressed, std::size_t capacity);

} // namespace quellmar::dat
