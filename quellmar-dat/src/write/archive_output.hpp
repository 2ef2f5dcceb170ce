// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/output_file.hpp"

#include <cstdint>
#include <span>

namespace quellmar::dat {

// An archive being written into an output file (archive_output_options' rules): filled front to
// back through a buffer, with its header written last, when its fields are known. Every
// failure is an Io error: the caller knows the target it named.
class ArchiveOutput {
public:
    // Leaves room for the header at the start of `file`, which must outlive the object.
    [[nodiscard]] static DatResult<ArchiveOutput> start(platform::OutputFile& file);

    // Where the next byte goes.
    std::uint64_t position() const { return position_; }
    [[nodiscard]] DatResult<void> write(std::span<const std::uint8_t> bytes);
    // Appends the entry's stored payload from `archive` as far as the kernel copies it
    // (QraReader::copy_entry_payload_to), what is buffered written first: how many bytes, the
    // rest for the caller to write().
    [[nodiscard]] DatResult<std::uint64_t> copy_payload(const QraReader& archive,
                                                        const QraEntry& entry);
    // Writes what is buffered and the header: the archive is whole in the file, which the
    // caller then commits, or checks first.
    [[nodiscard]] DatResult<void> complete(const QraHeader& header);

private:
    ArchiveOutput(platform::OutputFile& file, platform::ByteBuffer buffer)
        : file_(&file), buffer_(std::move(buffer)) {}

    [[nodiscard]] DatResult<void> flush();
    [[nodiscard]] static tl::unexpected<DatError> failure(const platform::IoError& error);

    platform::OutputFile* file_;
    platform::ByteBuffer buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t position_ = 0;
};

// The error of an output that could not be opened: a refusal as it is, or an Io error.
[[nodiscard]] DatError output_failure(const platform::OutputError& error);

} // namespace quellmar::dat
