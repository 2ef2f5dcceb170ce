// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/replacing_file.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace quellmar::dat {

// The file an archive is written to: a temporary file beside the target, filled front to back
// through a buffer, whose header is written last, when its fields are known, and which takes
// the target's place only when it is complete. Every failure is an Io error: the caller knows
// the target it named.
class ArchiveOutput {
public:
    // Opens the temporary file and leaves room for the header.
    [[nodiscard]] static DatResult<ArchiveOutput> open(const std::filesystem::path& target);

    // Where the next byte goes.
    std::uint64_t position() const { return position_; }
    [[nodiscard]] DatResult<void> write(std::span<const std::uint8_t> bytes);
    // Writes what is buffered and the header, then puts the file in the target's place.
    [[nodiscard]] DatResult<void> commit(const QraHeader& header);

private:
    ArchiveOutput(platform::ReplacingFile file, platform::ByteBuffer buffer)
        : file_(std::move(file)), buffer_(std::move(buffer)) {}

    [[nodiscard]] DatResult<void> flush();
    [[nodiscard]] static tl::unexpected<DatError> failure(const platform::IoError& error);

    platform::ReplacingFile file_;
    platform::ByteBuffer buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t position_ = 0;
};

} // namespace quellmar::dat
