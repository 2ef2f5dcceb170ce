// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quellmar::dat {

// One entry's data as read, and the form in which it is stored.
struct PreparedPayload {
    platform::ByteBuffer owned; // the data when it was read from a file
    // The data, in `owned` or the caller's buffer; none for a compressed file, whose data is
    // decoded only to be measured.
    std::span<const std::uint8_t> data;
    std::optional<std::size_t> frame_data_size; // a compressed file's: what its frame gives
    platform::ByteBuffer frame;                 // its zstd frame, when that is shorter
    std::size_t frame_size = 0;                 // 0: stored as it is
    std::uint64_t digest = 0;                   // of `data`, to find identical payloads
    bool copied = false;                        // `data` is another archive's stored payload

    std::size_t data_size() const { return frame_data_size.value_or(data.size()); }
    std::span<const std::uint8_t> stored() const {
        return frame_size > 0 ? frame.span().first(frame_size) : data;
    }
};

} // namespace quellmar::dat
