// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quellmar::dat {

// The index entries of one namespace span of an opened archive, in index order. The index is
// read in blocks of a bounded size, one read per block: never one read per entry, and never
// more of a huge index at once than one block. Enumerating an archive span by span is one
// QraSpanEntries per entry of namespace_spans().
//
//   QraSpanEntries entries(archive, span);
//   while (true) {
//       auto more = entries.advance();
//       if (!more) ...error...;
//       if (!*more) break;
//       use(entries.position(), entries.entry());
//   }
class QraSpanEntries {
public:
    static constexpr std::size_t kDefaultBlockBytes = 64 * 1024;

    // `block_bytes` is rounded down to whole entries, and up to one entry at least. The
    // archive must outlive the enumeration.
    QraSpanEntries(const QraReader& archive, const NamespaceSpan& span,
                   std::size_t block_bytes = kDefaultBlockBytes);

    // Moves to the next entry: true when there is one, false after the last, or the error of
    // reading (or allocating) the next block. After false or an error it stays where it is.
    [[nodiscard]] DatResult<bool> advance();

    // The current entry, valid after advance() returned true.
    std::uint32_t position() const { return position_; }
    const QraEntry& entry() const { return entry_; }

    // The entries after those handed out so far, as one block of whole 60-byte records read in
    // one read, starting at index position `first_position` (set by the call); empty at the
    // end of the span. For a caller that walks many spans at once and keeps only a pointer
    // into each; the block stays valid until the next call. Not to be mixed with advance().
    [[nodiscard]] DatResult<std::span<const std::uint8_t>>
    next_block(std::uint32_t& first_position);

    // The id of a whole 60-byte record, and all its fields. The id is defined here, to be
    // inlined: a merge of thousands of spans reads it once for every entry, and the compiler
    // makes the four bytes one load.
    [[nodiscard]] static std::uint32_t file_id_of(const std::uint8_t* record) {
        const std::uint8_t* id = record + QraEntry::kFileIdOffset;
        return std::uint32_t{id[0]} | std::uint32_t{id[1]} << 8 | std::uint32_t{id[2]} << 16 |
               std::uint32_t{id[3]} << 24;
    }
    [[nodiscard]] static QraEntry decode(const std::uint8_t* record);

    const NamespaceSpan& span() const { return span_; }

private:
    [[nodiscard]] DatResult<void> read_block();

    const QraReader* archive_;
    NamespaceSpan span_;
    std::size_t block_entries_;
    platform::ByteBuffer block_;
    std::uint64_t block_start_ = 0; // index position of the block's first entry
    std::size_t block_count_ = 0;   // entries held by the block
    std::uint64_t next_ = 0;        // index position of the entry that advance() moves to
    std::uint32_t position_ = 0;
    QraEntry entry_;
};

} // namespace quellmar::dat
