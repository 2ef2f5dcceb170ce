// SPDX-License-Identifier: MIT
#include "read/decompress_zstd.hpp"

#include "read/zstd_allocator.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <zstd_errors.h>

namespace quellmar::dat {

namespace {

struct DCtxDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// What a result that zstd reports as an error means for the caller, with zstd's name for it.
ZstdError failure_of(std::size_t error) {
    if (ZSTD_getErrorCode(error) == ZSTD_error_memory_allocation)
        return ZstdError::out_of_memory();
    return ZstdError::damaged(ZSTD_getErrorName(error));
}

// The largest window that the streaming decoder takes, zstd's own default: a frame that asks
// for more is decoded in one piece, into a buffer no larger than its data.
constexpr int kStreamWindowLog = ZSTD_WINDOWLOG_LIMIT_DEFAULT;

std::uint32_t read_le32(std::span<const std::uint8_t> bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// The legacy format 0.N that a frame beginning with `magic` has, or 0. Format 0.1 stores its
// magic number big-endian, the later ones little-endian.
unsigned legacy_format(std::uint32_t magic) {
    if (magic == 0x1EB52FFD)
        return 1;
    if (magic >= 0xFD2FB522 && magic <= 0xFD2FB527)
        return magic - 0xFD2FB520;
    return 0;
}

} // namespace

tl::expected<platform::ByteBuffer, ZstdError>
decompress_zstd(std::span<const std::uint8_t> compressed, std::size_t capacity) {
    // Not zero-filled: a capacity taken from an entry costs only the pages written.
    auto allocated = platform::ByteBuffer::try_uninitialized(capacity);
    if (!allocated)
        return tl::unexpected(ZstdError::out_of_memory());
    platform::ByteBuffer output = std::move(*allocated);
    const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx_advanced(kZstdAllocator));
    if (!context)
        return tl::unexpected(ZstdError::out_of_memory());
    if (const std::size_t loaded = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0);
        ZSTD_isError(loaded))
        return tl::unexpected(failure_of(loaded));
    const std::size_t produced = ZSTD_decompressDCtx(context.get(), output.data(), capacity,
                                                     compressed.data(), compressed.size());
    if (ZSTD_isError(produced))
        return tl::unexpected(failure_of(produced));
    output.truncate(produced);
    return output;
}

StatedSize stated_size(std::span<const std::uint8_t> view, bool view_is_whole) {
    StatedSize stated;
    while (!view.empty()) {
        const unsigned long long content = ZSTD_getFrameContentSize(view.data(), view.size());
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR)
            return stated;
        // Saturated: frames that state sizes near 2^64 are damaged, never a small sum.
        stated.bytes = content > UINT64_MAX - stated.bytes ? UINT64_MAX : stated.bytes + content;
        const std::size_t length = ZSTD_findFrameCompressedSize(view.data(), view.size());
        if (ZSTD_isError(length) || length > view.size())
            return stated;
        view = view.subspan(length);
    }
    stated.whole = view_is_whole;
    return stated;
}

FramePlan frame_plan(std::span<const std::uint8_t> start) {
    const std::size_t least = ZSTD_estimateDCtxSize();
    if (start.size() < 4)
        return {.streams = true, .memory = least};
    const std::uint32_t magic = read_le32(start);
    // zstd's streaming decoder refuses the formats 0.1 to 0.3, and the streaming decoders of 0.4
    // to 0.7 are left alone too: on a damaged block they compute a pointer past the end of the
    // output from the error they got before they test it, which is undefined behaviour (UBSan
    // reports it). Legacy frames are decoded in one piece, as before streaming existed.
    if (legacy_format(magic) != 0)
        return {.streams = false, .memory = 0};
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, start.data(), start.size()) != 0)
        return {.streams = true, .memory = least};
    if (header.frameType == ZSTD_skippableFrame)
        return {.streams = true, .memory = least};
    if (header.windowSize > (std::uint64_t{1} << kStreamWindowLog))
        return {.streams = false, .memory = 0};
    // The decoder's window holds no more than the frame's data, when the frame states it.
    const std::uint64_t window =
        std::min<std::uint64_t>(header.windowSize, header.frameContentSize);
    return {.streams = true, .memory = ZSTD_estimateDStreamSize(static_cast<std::size_t>(window))};
}

std::optional<std::uint64_t> decoded_bound(std::span<const std::uint8_t> stored) {
    const unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR)
        return std::nullopt;
    return bound;
}

struct ZstdStream::Context {
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> zstd;
};

ZstdStream::~ZstdStream() {
    release();
}

void ZstdStream::reset() {
    if (context_ != nullptr)
        ZSTD_DCtx_reset(context_->zstd.get(), ZSTD_reset_session_only);
}

void ZstdStream::release() {
    delete context_;
    context_ = nullptr;
}

tl::expected<ZstdStream::Step, ZstdError> ZstdStream::decode(std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output) {
    if (context_ == nullptr) {
        auto* made = new (std::nothrow) Context{};
        if (made == nullptr)
            return tl::unexpected(ZstdError::out_of_memory());
        made->zstd.reset(ZSTD_createDCtx_advanced(kZstdAllocator));
        if (!made->zstd) {
            delete made;
            return tl::unexpected(ZstdError::out_of_memory());
        }
        if (ZSTD_isError(
                ZSTD_DCtx_setParameter(made->zstd.get(), ZSTD_d_windowLogMax, kStreamWindowLog))) {
            delete made;
            return tl::unexpected(ZstdError::out_of_memory());
        }
        context_ = made;
    }
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(context_->zstd.get(), &out, &in);
    if (ZSTD_isError(hint)) {
        // The frame under way is lost; the next call starts afresh.
        ZSTD_DCtx_reset(context_->zstd.get(), ZSTD_reset_session_only);
        return tl::unexpected(failure_of(hint));
    }
    return Step{.consumed = in.pos, .produced = out.pos, .frame_done = hint == 0};
}

DatError decompression_error(const QraEntry& entry, ZstdError why) {
    if (why.failure == ZstdFailure::out_of_memory)
        return DatError(platform::IoError::out_of_memory());
    return DatError::decompression_failed(entry.file_id, why.reason);
}

DatResult<void> check_decompressed_size(const QraEntry& entry, std::size_t produced) {
    if (produced != entry.size)
        return tl::unexpected(DatError::corruption(
            fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                        entry.file_id, entry.size, produced)));
    return {};
}

} // namespace quellmar::dat
