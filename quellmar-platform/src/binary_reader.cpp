#include "quellmar/platform/binary_reader.hpp"

namespace quellmar::platform {

BinaryReader::Result<std::span<const std::uint8_t>> BinaryReader::read_bytes(std::uint64_t count) {
    if (count > remaining()) return tl::unexpected(BinReadError(IoError::unexpected_eof()));
    auto bytes = data_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
    position_ += count;
    return bytes;
}

BinaryReader::Result<std::uint64_t> BinaryReader::read_uint(std::size_t width) {
    auto bytes = read_bytes(width);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | (*bytes)[i];
    return value;
}

BinaryReader::Result<std::uint8_t> BinaryReader::read_u8() {
    return read_uint(1).map([](std::uint64_t v) { return static_cast<std::uint8_t>(v); });
}

BinaryReader::Result<std::uint16_t> BinaryReader::read_u16() {
    return read_uint(2).map([](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
}

BinaryReader::Result<std::uint32_t> BinaryReader::read_u32() {
    return read_uint(4).map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

BinaryReader::Result<std::uint64_t> BinaryReader::read_u64() { return read_uint(8); }

BinaryReader::Result<void> BinaryReader::align_forward(std::uint64_t alignment) {
    const std::uint64_t mask = alignment - 1;
    if (position_ > UINT64_MAX - mask) return tl::unexpected(BinReadError(IoError::invalid_seek()));
    position_ = (position_ + mask) & ~mask;
    return {};
}

} // namespace quellmar::platform
