// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/output_file.hpp"
#include "read/path_table.hpp"
#include "write/prepared_payload.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>

namespace quellmar::dat {

// A file whose content is an entry's data, by its number in the writer's PathTable.
struct SourceFile {
    std::uint32_t path = 0;
};

// A file that holds an entry's payload as an archive stores it: one zstd frame of `size` bytes
// of data, written as it is.
struct CompressedFile {
    std::uint32_t path = 0;
    std::uint32_t size = 0;
};

// Where an entry's data comes from: bytes handed over, a file read when it is written, a file
// holding its frame, or another archive's stored payload. Small, since the writer keeps one per
// entry: a stored copy, with its index entry, lies outside it.
using EntryData = std::variant<platform::ByteBuffer, SourceFile, CompressedFile,
                               std::unique_ptr<const QraStoredCopy>>;

// The most bytes an entry can hold: its size field has 32 bits.
inline constexpr std::uint64_t kMaxEntryData = 0xFFFFFFFF;

// The data, read from its file if it comes from one, and its digest; a stored copy's payload as
// it is, without a digest. A compressed file gives its frame, as the stored form, and the data
// it decompresses to, which must be its recorded size; its digest is the frame's. A file that
// cannot be read, that has grown past what an entry can hold, or whose frame does not give its
// recorded size, fails naming its path; a payload that cannot be read fails as the reader says.
// A file that is the one `output` replaces is refused (Refused), as writing the archive would
// destroy what it is made of.
[[nodiscard]] DatResult<PreparedPayload> read_entry_data(const EntryData& source,
                                                         const PathTable& paths,
                                                         const platform::OutputFile& output);

// A digest of the bytes: equal bytes give equal digests, and unequal ones rarely do.
[[nodiscard]] std::uint64_t digest_of(std::span<const std::uint8_t> bytes);

// Whether `source` holds exactly `data`, read again when it is a file (a compressed file's
// `data` is its frame); never for a stored copy. A
// file that can no longer be read, or memory that cannot be had to read it, answers false: the
// payload is then stored once more, which is never wrong.
[[nodiscard]] bool holds_the_same_data(const EntryData& source, const PathTable& paths,
                                       std::span<const std::uint8_t> data);

} // namespace quellmar::dat
