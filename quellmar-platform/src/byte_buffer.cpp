#include "quellmar/platform/byte_buffer.hpp"

#include <algorithm>

namespace quellmar::platform {

ByteBuffer ByteBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    ByteBuffer buffer = uninitialized(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    return buffer;
}

} // namespace quellmar::platform
