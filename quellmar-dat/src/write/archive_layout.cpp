// SPDX-License-Identifier: MIT
#include "write/archive_layout.hpp"

#include <array>
#include <fmt/format.h>

namespace quellmar::dat {

// The id is padded to eight hex digits, but a wider one keeps all its digits: 0x100000000 is
// printed whole.
std::string key_text(std::string_view namespace_, std::uint64_t file_id) {
    return fmt::format("{}:0x{:08X}", namespace_, file_id);
}

// new_ checks the length and refuses NUL bytes; from_bytes adds the UTF-8 check that a stored
// field has to pass.
DatResult<ResourceNamespace> stored_namespace(std::string_view label) {
    auto namespace_ = ResourceNamespace::new_(label);
    if (!namespace_)
        return namespace_;
    return ResourceNamespace::from_bytes(namespace_->bytes());
}

DatResult<void> check_file_id(std::string_view namespace_, std::uint64_t file_id) {
    if (file_id > std::numeric_limits<std::uint32_t>::max())
        return tl::unexpected(DatError::other(fmt::format(
            "file id {} of an entry in {} does not fit in 32 bits", file_id, namespace_)));
    return {};
}

DatError too_many_entries(std::string_view namespace_, std::uint64_t file_id) {
    return DatError::other(
        fmt::format("an archive holds at most {} entries, and {} would be one more",
                    kMaxArchiveEntries, key_text(namespace_, file_id)));
}

DatResult<void> write_namespace_metadata(ArchiveOutput& output,
                                         std::span<const ResourceNamespace> namespaces,
                                         std::span<const std::uint32_t> counts) {
    std::array<std::uint8_t, sizeof(std::uint32_t)> count{};
    // Little-endian, lowest byte first: 258 namespaces are stored as 02 01 00 00.
    for (std::size_t i = 0; i < count.size(); ++i)
        count[i] = static_cast<std::uint8_t>(namespaces.size() >> (8 * i));
    if (auto written = output.write(count); !written)
        return written;
    // The running sum of the counts before a namespace is its first index position: counts 3, 0, 2
    // give starts 0, 3, 3. This holds only if the index has its entries in the same namespace
    // order.
    std::uint32_t start = 0;
    for (std::size_t rank = 0; rank < namespaces.size(); ++rank) {
        const QraNamespaceIndexEntry record{namespaces[rank].bytes(), start, counts[rank]};
        std::array<std::uint8_t, QraNamespaceIndexEntry::kSize> bytes{};
        record.encode(bytes);
        if (auto written = output.write(bytes); !written)
            return written;
        start += counts[rank];
    }
    return {};
}

QraHeader archive_header(std::uint64_t entries, std::uint64_t metadata_offset,
                         std::uint64_t index_offset) {
    // The index begins where the metadata block ends, so their distance is the block's size. Both
    // casts rely on the caller having kept to kMaxArchiveEntries and kMaxArchiveNamespaces.
    return QraHeader{.magic = QraHeader::kMagic,
                     .version = 2,
                     .entry_count = static_cast<std::uint32_t>(entries),
                     .index_offset = index_offset,
                     .metadata_size = static_cast<std::uint32_t>(index_offset - metadata_offset)};
}

} // namespace quellmar::dat
