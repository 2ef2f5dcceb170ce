// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>

// Every call into zstd's decoder lies in decompress_zstd.cpp, the one object of the library
// that an installed static library links zstd into: the rest reads frames through this header.

namespace quellmar::dat {

// Why a decompression produced nothing: the memory it needed could not be had (the output
// buffer or zstd's own context), or the frame is not one that zstd decodes into `capacity`
// bytes (damaged, truncated, or larger). Only the second says anything about the data.
enum class ZstdFailure { out_of_memory, damaged };

// A decompression that failed: why, and for damaged data the decoder's reason, zstd's name for
// its error or what the frame headers showed (a text that lives as long as the program).
struct ZstdError {
    ZstdFailure failure = ZstdFailure::damaged;
    const char* reason = "";

    // Damaged data, for `reason`.
    [[nodiscard]] static constexpr ZstdError damaged(const char* reason) {
        return {ZstdFailure::damaged, reason};
    }
    [[nodiscard]] static constexpr ZstdError out_of_memory() {
        return {ZstdFailure::out_of_memory, ""};
    }
};

// One-shot zstd decompression into a buffer of exactly `capacity` bytes; the result holds
// the bytes produced.
[[nodiscard]] tl::expected<platform::ByteBuffer, ZstdError>
decompress_zstd(std::span<const std::uint8_t> compressed, std::size_t capacity);

// The most bytes of a frame's start that frame_plan and stated_size look at for one frame.
inline constexpr std::size_t kFrameHeaderBytes = 18;

// What the frame headers at the start of a payload say of the bytes that it decodes to.
struct StatedSize {
    // The sum of the sizes stated by the frames that follow one another from the start, up to
    // the first that states none (or cannot be read); a frame counts once its header is in view.
    std::uint64_t bytes = 0;
    // Those frames are the whole payload, and each states its size: `bytes` is what the
    // payload decodes to unless it is damaged.
    bool whole = false;
};

// What the headers in `view`, the first bytes of a payload (`view_is_whole`: all of them),
// say. Reads only headers: no data is decoded.
[[nodiscard]] StatedSize stated_size(std::span<const std::uint8_t> view, bool view_is_whole);

// How the frame that begins `start` is decoded in windows.
struct FramePlan {
    // Whether it is decoded a window at a time: every frame but those of the legacy formats
    // (0.1 to 0.7), which are decoded whole, and those whose window is larger than zstd's
    // streaming decoder accepts.
    bool streams = true;
    // The memory that the decoder holds for it: its context, buffers and window.
    std::size_t memory = 0;
};

// The plan for the frame whose first bytes (up to kFrameHeaderBytes of them) are `start`. A
// header that cannot be read streams with the least memory: decoding it fails at once.
[[nodiscard]] FramePlan frame_plan(std::span<const std::uint8_t> start);

// The most bytes that the whole payload `stored` can decode to, from its frame and block
// headers; empty when its frames cannot be told apart (it is damaged).
[[nodiscard]] std::optional<std::uint64_t> decoded_bound(std::span<const std::uint8_t> stored);

// A zstd streaming decoder kept from one payload to the next, for one thread. Not copyable.
class ZstdStream {
public:
    ZstdStream() = default;
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;
    ~ZstdStream();

    // What one call decoded.
    struct Step {
        std::size_t consumed = 0; // input bytes taken
        std::size_t produced = 0; // output bytes written
        bool frame_done = false;  // a frame ended and all its bytes were written
    };

    // Forgets any frame under way, keeping the context and its buffers.
    void reset();
    // Frees the context and its buffers, for a caller that decoded a frame with a large window.
    void release();
    // Decodes what it can of `input` into `output`. A frame may end inside the input; the
    // next call then starts the frame that follows.
    [[nodiscard]] tl::expected<Step, ZstdError> decode(std::span<const std::uint8_t> input,
                                                       std::span<std::uint8_t> output);

private:
    struct Context;
    Context* context_ = nullptr; // made on first use
};

// The reader's error for a decompression of `entry` that failed for `why`: for damaged data,
// "Failed to recover compressed file ..." with the decoder's reason as its cause.
[[nodiscard]] DatError decompression_error(const QraEntry& entry, ZstdError why);
// "Decompressed size mismatch..." unless `produced` is the entry's size.
[[nodiscard]] DatResult<void> check_decompressed_size(const QraEntry& entry, std::size_t produced);

} // namespace quellmar::dat
