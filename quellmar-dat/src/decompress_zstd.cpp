// SPDX-License-Identifier: MIT
#include "decompress_zstd.hpp"

#include "zstd_allocator.hpp"

#include <fmt/format.h>
#include <memory>
#include <new>
#include <zstd_errors.h>

namespace quellmar::dat {

namespace {

// Turns zstd-compressed data into plain bytes in two ways: a one-shot function that makes its own
// output buffer and context for the call, and a class that keeps one context between calls and
// writes into the caller's buffer. Both create contexts with `kZstdAllocator` and sort zstd's
// errors through the same helper. Neither compares the byte count with an entry: the last two
// functions let the caller do that and turn a failure into the reader's error.
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// What a result that zstd reports as an error means for the caller.
ZstdFailure failure_of(std::size_t error) {
    // Any code but the allocation one counts as damage, including an output buffer too small for
    // the frame.
    return ZSTD_getErrorCode(error) == ZSTD_error_memory_allocation ? ZstdFailure::out_of_memory
                                                                    : ZstdFailure::damaged;
}

} // namespace

tl::expected<platform::ByteBuffer, ZstdFailure>
decompress_zstd(std::span<const std::uint8_t> compressed, std::size_t capacity) {
    // Not zero-filled: a capacity taken from an entry costs only the pages written.
    auto allocated = platform::ByteBuffer::try_uninitialized(capacity);
    if (!allocated)
        return tl::unexpected(ZstdFailure::out_of_memory);
    platform::ByteBuffer output = std::move(*allocated);
    const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx_advanced(kZstdAllocator));
    if (!context)
        return tl::unexpected(ZstdFailure::out_of_memory);
    // A null dictionary of size zero selects decoding without a dictionary.
    if (const std::size_t loaded = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0);
        ZSTD_isError(loaded))
        return tl::unexpected(failure_of(loaded));
    const std::size_t produced = ZSTD_decompressDCtx(context.get(), output.data(), capacity,
                                                     compressed.data(), compressed.size());
    if (ZSTD_isError(produced))
        return tl::unexpected(failure_of(produced));
    // A frame may decode to fewer bytes than `capacity`; the tail was never written, so it is cut
    // off before the buffer is handed out.
    output.truncate(produced);
    return output;
}

struct ZstdDecompressor::Context {
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> zstd;
};

ZstdDecompressor::~ZstdDecompressor() {
    // `Context` is complete only in this file, so the destructor has to be defined here. A
    // decompressor that was never used deletes null, which does nothing.
    delete context_;
}

tl::expected<std::size_t, ZstdFailure>
ZstdDecompressor::decompress(std::span<const std::uint8_t> compressed,
                             std::span<std::uint8_t> output) {
    if (context_ == nullptr) {
        auto* made = new (std::nothrow) Context{};
        if (made == nullptr)
            return tl::unexpected(ZstdFailure::out_of_memory);
        made->zstd.reset(ZSTD_createDCtx_advanced(kZstdAllocator));
        if (!made->zstd) {
            delete made;
            return tl::unexpected(ZstdFailure::out_of_memory);
        }
        // Stored only once both allocations have succeeded: a non-null `context_` has a zstd
        // context in it, and a failed call leaves null so that the next one tries again.
        context_ = made;
    }
    const std::size_t produced = ZSTD_decompressDCtx(
        context_->zstd.get(), output.data(), output.size(), compressed.data(), compressed.size());
    if (ZSTD_isError(produced))
        return tl::unexpected(failure_of(produced));
    return produced;
}

DatError decompression_error(const QraEntry& entry, ZstdFailure why) {
    if (why == ZstdFailure::out_of_memory)
        return DatError(platform::IoError::out_of_memory());
    return DatError::decompression_failed(entry.file_id);
}

DatResult<void> check_decompressed_size(const QraEntry& entry, std::size_t produced) {
    // zstd reports no error when a frame is shorter than the capacity: with a size of 100 and 96
    // bytes produced, only this comparison catches it.
    if (produced != entry.size)
        return tl::unexpected(DatError::corruption(
            fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                        entry.file_id, entry.size, produced)));
    return {};
}

} // namespace quellmar::dat
