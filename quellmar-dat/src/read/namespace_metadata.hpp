// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quellmar::dat {

// One 40-byte record of the namespace metadata block.
struct QraNamespaceIndexEntry {
    static constexpr std::size_t kSize = 40;

    ResourceNamespace::Bytes namespace_{};
    std::uint32_t start_index = 0;
    std::uint32_t entry_count = 0;

    static tl::expected<QraNamespaceIndexEntry, platform::BinReadError>
    decode(platform::BinaryReader& reader);
    void encode(std::span<std::uint8_t, kSize> out) const;

    friend bool operator==(const QraNamespaceIndexEntry&, const QraNamespaceIndexEntry&) = default;
};

// How much of the namespace metadata block one read brings in. Each piece's records are
// checked before the next piece is read, so a damaged record fails after at most one piece,
// however large a block the header claims; a block of up to 1,638 records is read at once.
inline constexpr std::size_t kMetadataPiece = std::size_t{64} << 10;

// Reads and validates the namespace metadata block that ends where the index begins.
DatResult<std::vector<NamespaceSpan>> read_namespace_spans(const FileExtPolyfill& source,
                                                           std::uint64_t metadata_offset,
                                                           std::uint32_t metadata_size,
                                                           std::uint32_t entry_count);

} // namespace quellmar::dat
