// SPDX-License-Identifier: MIT
#pragma once

// An archive's index, namespace by namespace: for a program that lists what an archive holds.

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
