// SPDX-License-Identifier: MIT
#pragma once

// Opening one QRA archive and looking up its entries: for a program that reads an archive by
// itself, without mounting a directory.

#include "quellmar/dat/descriptor_pool.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/dat/resource_source.hpp"
#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/binary_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::dat {

// The 24-byte header at offset 0 of a QRA file.
struct QraHeader {
    static constexpr std::size_t kSize = 24;
    static constexpr std::array<std::uint8_t, 4> kMagic{0x51, 0x52, 0x41, 0x00}; // "QRA\0"

    std::array<std::uint8_t, 4> magic{};
    std::uint32_t version = 0;
    std::uint32_t entry_count = 0;
    std::uint64_t index_offset = 0;
    std::uint32_t metadata_size = 0;

    // Decodes the fields in stored order; a field that cannot be read is named in a context
    // frame.
    [[nodiscard]] static tl::expected<QraHeader, platform::BinReadError>
    decode(platform::BinaryReader& reader);
    // Encodes the fields in stored order, as decode reads them.
    void encode(std::span<std::uint8_t, kSize> out) const;

    friend bool operator==(const QraHeader&, const QraHeader&) = default;
};

// One 60-byte index entry.
struct QraEntry {
    static constexpr std::size_t kSize = 60;
    static constexpr std::uint8_t kCompressed = 0x01;
    static constexpr std::uint8_t kFallback = 0x04;
    // Every other bit: carried from copy to copy, not interpreted.
    static constexpr std::uint8_t kCarriedFlags =
        static_cast<std::uint8_t>(~(kCompressed | kFallback));
    // Where `file_id` lies in the stored record, for a caller that reads only the id.
    static constexpr std::size_t kFileIdOffset = 32;

    ResourceNamespace::Bytes namespace_{}; // carried only: the span decides the namespace
    std::uint32_t file_id = 0;
    std::uint32_t type_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;      // length after decompression
    std::uint32_t comp_size = 0; // payload bytes stored at `offset`
    std::uint8_t flags = 0;
    std::uint8_t storage_id = 0;
    std::uint16_t reserved = 0; // carried, not interpreted

    [[nodiscard]] static tl::expected<QraEntry, platform::BinReadError>
    decode(platform::BinaryReader& reader);
    // The same fields from a whole stored record, of which no field can fail to decode: for
    // an enumeration of millions of entries, which should not pay for checks that cannot fail.
    [[nodiscard]] static QraEntry from_record(std::span<const std::uint8_t, kSize> record);
    void encode(std::span<std::uint8_t, kSize> out) const;

    bool compressed() const { return (flags & kCompressed) != 0; }
    bool fallback() const { return (flags & kFallback) != 0; }
    // The flags byte that an entry stored compressed or not, marked fallback or not, and with
    // the carried bits of `carried` holds.
    static constexpr std::uint8_t flags_byte(bool compressed, bool fallback, std::uint8_t carried) {
        return static_cast<std::uint8_t>((compressed ? kCompressed : 0) |
                                         (fallback ? kFallback : 0) | (carried & kCarriedFlags));
    }

    friend bool operator==(const QraEntry&, const QraEntry&) = default;
};

// The run of index positions that belong to one namespace.
struct NamespaceSpan {
    ResourceNamespace namespace_;
    std::uint32_t start_index = 0;
    std::uint32_t entry_count = 0;

    friend bool operator==(const NamespaceSpan&, const NamespaceSpan&) = default;
};

// An index entry and the index position where a lookup found it.
struct LocatedQraEntry {
    std::uint32_t position = 0;
    QraEntry entry;
};

struct ValidatedArchive; // what opening checked; the library's own

// One opened QRA archive. It keeps the header, the file length and the namespace spans; the
// index is never held in memory, and every lookup reads the entries it needs from the file.
// Immutable after opening.
//
// Threads: every const call may run on several threads at once on one reader (the checks and
// the writers share readers between their workers). Each read is positioned (pread) and keeps
// no state in the reader; a reader whose file is in a DescriptorPool reopens it under the
// pool's lock. Opening, moving and share_descriptors() are not to overlap any other call.
class QraReader final : public ResourceSource {
public:
    [[nodiscard]] static DatResult<QraReader> open(const std::filesystem::path& path);
    // Takes ownership of the source; on failure it is released before the error returns.
    [[nodiscard]] static DatResult<QraReader> from_source(std::unique_ptr<FileExtPolyfill> source);

    QraReader(QraReader&&) noexcept = default;
    QraReader& operator=(QraReader&&) noexcept = default;

    // From now on the reader's file is one of `pool`'s: it may be closed while the reader is
    // idle and is reopened from `path`, which must be the path that the reader was opened
    // from. What opening read (header, length, namespace spans) stays in memory. Once the
    // file reopened is another one, or was changed, every read that needs it fails with a
    // failure to open `path` (IoError::file_changed()), and a lookup reports the key as
    // present so that fetching it fails rather than serving another archive's copy. A reader
    // not opened from a file stays as it is. A `spare` file is closed before the pool's others.
    [[nodiscard]] DatResult<void>
    share_descriptors(const std::shared_ptr<DescriptorPool>& pool, const std::string& path,
                      DescriptorPool::Prospect prospect = DescriptorPool::Prospect::wanted);

    const std::vector<NamespaceSpan>& namespace_spans() const { return namespace_spans_; }
    const QraHeader& header() const { return header_; }
    std::uint64_t file_len() const { return file_len_; }

    [[nodiscard]] DatResult<QraEntry> find_entry_in_namespace(std::string_view namespace_,
                                                              std::uint32_t file_id) const;
    // The same lookup, with the index position of the entry found.
    [[nodiscard]] DatResult<LocatedQraEntry> locate_entry_in_namespace(std::string_view namespace_,
                                                                       std::uint32_t file_id) const;
    [[nodiscard]] DatResult<ByteBuffer> read_entry_data(const QraEntry& entry) const;
    // Whether the entry's payload lies inside the file, with the errors of read_entry_data.
    [[nodiscard]] DatResult<void> check_entry_range(const QraEntry& entry) const;
    // Reads the stored payload into the first comp_size bytes of `buffer`, which must hold
    // them, after the same range checks: for a caller that reuses one buffer.
    [[nodiscard]] DatResult<void> read_entry_payload_into(const QraEntry& entry,
                                                          std::span<std::uint8_t> buffer) const;
    // Fills `buffer` with the file's bytes from `offset` on, which must lie inside the file:
    // for a caller that reads the payloads of many entries in one read.
    [[nodiscard]] DatResult<void> read_file_bytes_into(std::uint64_t offset,
                                                       std::span<std::uint8_t> buffer) const;
    // Appends the entry's stored payload to `out`, after the range checks of read_entry_data,
    // as far as the kernel copies it (FileExtPolyfill::copy_to): how many of its bytes, the
    // rest for the caller to read and write.
    [[nodiscard]] DatResult<std::uint64_t> copy_entry_payload_to(const QraEntry& entry,
                                                                 platform::OutputFile& out) const;
    // The entry's stored payload after the range checks of read_entry_data, not decompressed.
    [[nodiscard]] DatResult<ByteBuffer> read_entry_payload(const QraEntry& entry) const;
    // Fills `buffer` with the index entries from `first_position` on, in one read; the buffer
    // holds a whole number of entries, all of them inside the index.
    [[nodiscard]] DatResult<void> read_index_entries(std::uint64_t first_position,
                                                     std::span<std::uint8_t> buffer) const;

    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const override;
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override;
    // Only "not here" is repeatable, when the lookup read every entry it asked for: asked
    // again, the same bisection reads the same entries of the file as mounted, and a read that
    // fails then gives "not here" too. A copy found may be unreadable next time, and a lookup
    // that failed may answer otherwise. A file reopened from the pool is read only once it is
    // found to be the one mounted, so its answers are the mounted file's as well: one replaced
    // after it answered is not asked again, as a file held open would not be.
    MetadataAnswer answer_metadata_by_key(const ResourceKey& key) const override;
    bool has_namespace(std::string_view namespace_) const override;

    // Asks the kernel to start reading the index pages that a lookup of `key` reads, and
    // returns at once: a caller about to look the key up in many archives overlaps their
    // reads. A hint only; lookups read what they read either way.
    void read_ahead_lookup(const ResourceKey& key) const;
    // The same for the whole index, for a caller about to list it.
    void read_ahead_index() const;
    // The same for the whole file, for a caller about to read every entry.
    void read_ahead_file() const;

private:
    // Opening, in its two forms (one archive, or many through QraOpenQueue), ends here.
    friend DatResult<QraReader> reader_of_validated(DatResult<ValidatedArchive> archive,
                                                    std::unique_ptr<FileExtPolyfill> source);

    QraReader(std::vector<NamespaceSpan> spans, QraHeader header, std::uint64_t file_len,
              std::unique_ptr<FileExtPolyfill> source)
        : namespace_spans_(std::move(spans)), header_(header), file_len_(file_len),
          source_(std::move(source)) {}

    std::vector<NamespaceSpan> namespace_spans_;
    QraHeader header_;
    std::uint64_t file_len_ = 0;
    std::unique_ptr<FileExtPolyfill> source_;
};

// An entry's payload as an opened archive stores it, to be copied as it is: neither
// decompressed nor compressed again, with its compressed flag and size.
struct QraStoredCopy {
    std::shared_ptr<const QraReader>
        archive; // kept open until a writer is done with it (QraWriter::finish())
    QraEntry entry;
};

} // namespace quellmar::dat
