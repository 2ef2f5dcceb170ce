#include "decompress_zstd.hpp"

#include <memory>
#include <zstd.h>

namespace quellmar::dat {

namespace {

struct DCtxDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

} // namespace

std::optional<platform::ByteBuffer> decompress_zstd(std::span<const std::uint8_t> compressed,
                                                    std::size_t capacity) {
    // Not zero-filled: a capacity taken from an entry costs only the pages written.
    auto allocated = platform::ByteBuffer::try_uninitialized(capacity);
    if (!allocated)
        return std::nullopt;
    platform::ByteBuffer output = std::move(*allocated);
    const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx());
    if (!context)
        return std::nullopt;
    if (ZSTD_isError(ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0)))
        return std::nullopt;
    const std::size_t produced = ZSTD_decompressDCtx(context.get(), output.data(), capacity,
                                                     compressed.data(), compressed.size());
    if (ZSTD_isError(produced))
        return std::nullopt;
    output.truncate(produced);
    return output;
}

} // namespace quellmar::dat
