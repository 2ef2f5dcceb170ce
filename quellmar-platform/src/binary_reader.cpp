// SPDX-License-Identifier: MIT
#include "quellmar/platform/binary_reader.hpp"

namespace quellmar::platform {

// Supplies the end-of-data error and moves the read position up to an alignment boundary.
BinReadError BinaryReader::end_of_data() {
    return BinReadError(IoError::unexpected_eof());
}

BinaryReader::Result<void> BinaryReader::align_forward(std::uint64_t alignment) {
    const std::uint64_t mask = alignment - 1;
    if (position_ > UINT64_MAX - mask)
        return tl::unexpected(BinReadError(IoError::invalid_seek()));
    // Needs a power-of-two alignment: with 8, position 13 becomes 20 & ~7 = 16, and 16 stays 16.
    position_ = (position_ + mask) & ~mask;
    return {};
}

} // namespace quellmar::platform
