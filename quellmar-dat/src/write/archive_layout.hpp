// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "read/namespace_metadata.hpp"
#include "write/archive_output.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

// What every archive that this library writes holds around its payloads, and the limits of
// the fields that describe it: one rule for each writer.
namespace quellmar::dat {

// The index's size in bytes has 32 bits.
inline constexpr std::uint64_t kMaxArchiveEntries =
    std::numeric_limits<std::uint32_t>::max() / QraEntry::kSize;
// So has the namespace metadata block's.
inline constexpr std::uint64_t kMaxArchiveNamespaces =
    (std::numeric_limits<std::uint32_t>::max() - sizeof(std::uint32_t)) /
    QraNamespaceIndexEntry::kSize;

// "eor/portal:0x0E000007", for the errors that name a key.
[[nodiscard]] std::string key_text(std::string_view namespace_, std::uint64_t file_id);

// The label as the reader will take it back: the rules of a caller's label and of a stored
// field both, since a label that the reader cannot read makes an archive that nobody opens.
[[nodiscard]] DatResult<ResourceNamespace> stored_namespace(std::string_view label);

// Refuses an id that does not fit in the index's 32 bits.
[[nodiscard]] DatResult<void> check_file_id(std::string_view namespace_, std::uint64_t file_id);

// The refusal of one entry more than the index can hold.
[[nodiscard]] DatError too_many_entries(std::string_view namespace_, std::uint64_t file_id);

// The namespace metadata block: the count, then each namespace's label, first index position
// and number of entries, in label order (`namespaces` sorted, `counts` alike).
[[nodiscard]] DatResult<void>
write_namespace_metadata(ArchiveOutput& output, std::span<const ResourceNamespace> namespaces,
                         std::span<const std::uint32_t> counts);

// The header of an archive whose metadata block begins at `metadata_offset` and whose index
// of `entries` records follows it at `index_offset`.
[[nodiscard]] QraHeader archive_header(std::uint64_t entries, std::uint64_t metadata_offset,
                                       std::uint64_t index_offset);

} // namespace quellmar::dat
