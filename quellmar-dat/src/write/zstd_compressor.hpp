// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::dat {

// Why a compression produced nothing.
enum class ZstdCompressFailure {
    out_of_memory, // zstd's context could not be had
    no_gain,       // the frame would not be smaller than the data
};

// A zstd compression context kept from one call to the next, for a thread that compresses
// many payloads. Not copyable; one per thread. Its frames depend only on the data and the
// level: they carry the data's size and no checksum, and the context's history plays no part.
class ZstdCompressor {
public:
    ZstdCompressor() = default;
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;
    ~ZstdCompressor();

    // The room that compressing `size` bytes may need, for the caller's output buffer.
    [[nodiscard]] static std::size_t bound(std::size_t size);
    // Whether zstd offers `level`.
    [[nodiscard]] static bool level_is_valid(int level);

    // Which frames compress() gives.
    enum class Gain {
        required, // only one shorter than the data
        optional, // any, for an entry that must be stored compressed whatever it costs
    };

    // Compresses `data` into one frame in `output`; the frame's length, or no_gain when the
    // gain is required and the frame would not be shorter than the data (`output` then holds
    // nothing of use). With an optional gain, `output` must have the room that bound() gives.
    [[nodiscard]] tl::expected<std::size_t, ZstdCompressFailure>
    compress(std::span<const std::uint8_t> data, int level, std::span<std::uint8_t> output,
             Gain gain = Gain::required);

private:
    struct Context;
    Context* context_ = nullptr; // made on first use
};

} // namespace quellmar::dat
