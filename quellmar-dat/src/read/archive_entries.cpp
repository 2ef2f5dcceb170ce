// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_entries.hpp"

#include "read/record_fields.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace quellmar::dat {

// Walks one namespace span's index entries in order, reading them a block at a time. advance()
// decodes from the buffered block, and read_block() refills it once next_ has passed its end. The
// archive is held by pointer and must outlive the walk. A block holds at least one entry, however
// small block_bytes is.
QraSpanEntries::QraSpanEntries(const QraReader& archive, const NamespaceSpan& span,
                               std::size_t block_bytes)
    : archive_(&archive), span_(span),
      block_entries_(std::max<std::size_t>(1, block_bytes / QraEntry::kSize)),
      next_(span.start_index) {}

DatResult<bool> QraSpanEntries::advance() {
    const std::uint64_t end = std::uint64_t{span_.start_index} + span_.entry_count;
    if (next_ >= end)
        return false;
    // A failed refill leaves next_ where it was, so another call tries the same entry again.
    if (next_ >= block_start_ + block_count_) {
        if (auto read = read_block(); !read)
            return tl::unexpected(std::move(read.error()));
    }
    const std::size_t offset = static_cast<std::size_t>(next_ - block_start_) * QraEntry::kSize;
    record_fields::decode_whole_record(block_.span().subspan(offset).first<QraEntry::kSize>(),
                                       entry_);
    // Counted from the start of the whole index, not of the span.
    position_ = static_cast<std::uint32_t>(next_);
    ++next_;
    return true;
}

DatResult<void> QraSpanEntries::read_block() {
    const std::uint64_t end = std::uint64_t{span_.start_index} + span_.entry_count;
    // The last block may be shorter: entries 10 to 15 in blocks of 4 are read as 4, then 2.
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_entries_, end - next_));
    if (block_.size() < count * QraEntry::kSize) {
        // Sized for the whole block even when this span needs less, so that it is allocated
        // once; a span shorter than a block gets a buffer of its own size.
        const std::size_t wanted =
            std::min<std::uint64_t>(block_entries_, span_.entry_count) * QraEntry::kSize;
        auto allocated = platform::ByteBuffer::try_uninitialized(wanted);
        if (!allocated)
            return tl::unexpected(DatError(platform::IoError::out_of_memory()));
        block_ = std::move(*allocated);
    }
    if (auto read =
            archive_->read_index_entries(next_, block_.span().first(count * QraEntry::kSize));
        !read) {
        // The buffer may be partly overwritten, so the old block must not be decoded again.
        block_count_ = 0;
        return read;
    }
    block_start_ = next_;
    block_count_ = count;
    return {};
}

} // namespace quellmar::dat
