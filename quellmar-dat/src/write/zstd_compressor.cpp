// SPDX-License-Identifier: MIT
#include "write/zstd_compressor.hpp"

#include "read/zstd_allocator.hpp"

#include <algorithm>
#include <memory>
#include <zstd_errors.h>

namespace quellmar::dat {

namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

} // namespace

struct ZstdCompressor::Context {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> zstd;
};

ZstdCompressor::~ZstdCompressor() {
    delete context_;
}

std::size_t ZstdCompressor::bound(std::size_t size) {
    return ZSTD_compressBound(size);
}

bool ZstdCompressor::level_is_valid(int level) {
    return level >= ZSTD_minCLevel() && level <= ZSTD_maxCLevel();
}

tl::expected<std::size_t, ZstdCompressFailure>
ZstdCompressor::compress(std::span<const std::uint8_t> data, int level,
                         std::span<std::uint8_t> output, Gain gain) {
    if (context_ == nullptr) {
        auto* made = new (std::nothrow) Context{};
        if (made == nullptr)
            return tl::unexpected(ZstdCompressFailure::out_of_memory);
        made->zstd.reset(ZSTD_createCCtx_advanced(kZstdAllocator));
        if (!made->zstd) {
            delete made;
            return tl::unexpected(ZstdCompressFailure::out_of_memory);
        }
        context_ = made;
    }
    ZSTD_CCtx* zstd = context_->zstd.get();
    // Every parameter set anew, so that nothing of an earlier call shapes this frame. Setting
    // them fails only for a level that level_is_valid refuses; the data is then stored.
    ZSTD_CCtx_reset(zstd, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zstd, ZSTD_c_checksumFlag, 0)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zstd, ZSTD_c_contentSizeFlag, 1)))
        return tl::unexpected(ZstdCompressFailure::no_gain);
    // A frame must be shorter than the data to be worth storing: a smaller room makes zstd
    // give up as soon as it knows.
    const std::size_t room = gain == Gain::optional
                                 ? output.size()
                                 : std::min(output.size(), data.size() == 0 ? 0 : data.size() - 1);
    const std::size_t written = ZSTD_compress2(zstd, output.data(), room, data.data(), data.size());
    if (!ZSTD_isError(written))
        return written;
    if (ZSTD_getErrorCode(written) == ZSTD_error_memory_allocation)
        return tl::unexpected(ZstdCompressFailure::out_of_memory);
    return tl::unexpected(ZstdCompressFailure::no_gain);
}

} // namespace quellmar::dat
