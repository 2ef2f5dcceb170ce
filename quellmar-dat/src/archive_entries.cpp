// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_entries.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace quellmar::dat {

namespace {

// A little-endian value at a fixed place of a whole 60-byte record: one load on a
// little-endian machine.
template <typename Value>
Value little_endian(std::span<const std::uint8_t, QraEntry::kSize> record, std::size_t at) {
    if constexpr (std::endian::native == std::endian::little) {
        Value value;
        std::memcpy(&value, record.data() + at, sizeof value);
        return value;
    } else {
        Value value = 0;
        for (std::size_t i = sizeof(Value); i-- > 0;)
            value = static_cast<Value>((value << 8) | record[at + i]);
        return value;
    }
}

// Decodes an index entry from a buffer that holds the whole of it, field by field in stored
// order, as QraEntry::decode does. That one goes through the binary reader, which checks every
// read and names a field that cannot be read; of a whole record none can fail, and an
// enumeration of millions of entries should not pay for checks that cannot fail.
void decode_whole_entry(std::span<const std::uint8_t, QraEntry::kSize> record, QraEntry& entry) {
    std::copy_n(record.begin(), ResourceNamespace::kSize, entry.namespace_.begin());
    entry.file_id = little_endian<std::uint32_t>(record, 32);
    entry.type_id = little_endian<std::uint32_t>(record, 36);
    entry.offset = little_endian<std::uint64_t>(record, 40);
    entry.size = little_endian<std::uint32_t>(record, 48);
    entry.comp_size = little_endian<std::uint32_t>(record, 52);
    entry.flags = record[56];
    entry.storage_id = record[57];
    entry.reserved = little_endian<std::uint16_t>(record, 58);
}

} // namespace

QraSpanEntries::QraSpanEntries(const QraReader& archive, const NamespaceSpan& span,
                               std::size_t block_bytes)
    : archive_(&archive), span_(span),
      block_entries_(std::max<std::size_t>(1, block_bytes / QraEntry::kSize)),
      next_(span.start_index) {}

DatResult<bool> QraSpanEntries::advance() {
    const std::uint64_t end = std::uint64_t{span_.start_index} + span_.entry_count;
    if (next_ >= end)
        return false;
    if (next_ >= block_start_ + block_count_) {
        if (auto read = read_block(); !read)
            return tl::unexpected(std::move(read.error()));
    }
    const std::size_t offset = static_cast<std::size_t>(next_ - block_start_) * QraEntry::kSize;
    decode_whole_entry(block_.span().subspan(offset).first<QraEntry::kSize>(), entry_);
    position_ = static_cast<std::uint32_t>(next_);
    ++next_;
    return true;
}

DatResult<std::span<const std::uint8_t>> QraSpanEntries::next_block(std::uint32_t& first_position) {
    const std::uint64_t end = std::uint64_t{span_.start_index} + span_.entry_count;
    if (next_ >= end)
        return std::span<const std::uint8_t>();
    if (auto read = read_block(); !read)
        return tl::unexpected(std::move(read.error()));
    first_position = static_cast<std::uint32_t>(block_start_);
    next_ = block_start_ + block_count_;
    return std::span<const std::uint8_t>(block_.span().first(block_count_ * QraEntry::kSize));
}

QraEntry QraSpanEntries::decode(const std::uint8_t* record) {
    QraEntry entry;
    decode_whole_entry(std::span<const std::uint8_t, QraEntry::kSize>(record, QraEntry::kSize),
                       entry);
    return entry;
}

DatResult<void> QraSpanEntries::read_block() {
    const std::uint64_t end = std::uint64_t{span_.start_index} + span_.entry_count;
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
        block_count_ = 0;
        return read;
    }
    block_start_ = next_;
    block_count_ = count;
    return {};
}

} // namespace quellmar::dat
