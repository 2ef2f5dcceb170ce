// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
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

// A zstd decompression context kept from one call to the next, for a caller that decompresses
// many payloads on one thread into buffers of its own. Not copyable; one per thread.
class ZstdDecompressor {
public:
    ZstdDecompressor() = default;
    ZstdDecompressor(const ZstdDecompressor&) = delete;
    ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;
    ~ZstdDecompressor();

    // Decompresses one whole frame into `output`, whose size is the capacity; the number of
    // bytes produced.
    [[nodiscard]] tl::expected<std::size_t, ZstdFailure>
    decompress(std::span<const std::uint8_t> compressed, std::span<std::uint8_t> output);

private:
    struct Context;
    Context* context_ = nullptr; // made on first use
};

// The reader's error for a decompression of `entry` that failed for `why`.
[[nodiscard]] DatError decompression_error(const QraEntry& entry, ZstdFailure why);
// "Decompressed size mismatch..." unless `produced` is the entry's size.
[[nodiscard]] DatResult<void> check_decompressed_size(const QraEntry& entry, std::size_t produced);

} // namespace quellmar::dat
