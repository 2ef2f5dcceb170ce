// SPDX-License-Identifier: MIT
#include "read/namespace_metadata.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace quellmar::dat {

namespace {

using platform::BinaryReader;

[[nodiscard]] tl::unexpected<DatError> corruption(std::string message) {
    return tl::unexpected(DatError::corruption(std::move(message)));
}

// A metadata block read front to back, one piece at a time. Only the bytes not yet decoded
// are kept: the part of a record that a piece ends in is moved to the front of the buffer,
// and the next piece completes it.
class MetadataPieces {
public:
    // Reads the first piece of the `size` bytes at `offset`.
    [[nodiscard]] static DatResult<MetadataPieces>
    read_first(const FileExtPolyfill& source, std::uint64_t offset, std::uint32_t size) {
        // The undecoded part of a record, shorter than a record, plus one piece.
        const std::size_t capacity =
            std::min<std::size_t>(size, kMetadataPiece + QraNamespaceIndexEntry::kSize);
        auto buffer = ByteBuffer::try_uninitialized(capacity);
        if (!buffer)
            return tl::unexpected(DatError(platform::IoError::out_of_memory()));
        MetadataPieces pieces(source, offset, size, std::move(*buffer));
        if (auto read = pieces.read_next_piece(); !read)
            return tl::unexpected(std::move(read.error()));
        return pieces;
    }

    // The bytes read and not yet consumed.
    std::span<const std::uint8_t> buffered() const {
        return buffer_.span().subspan(begin_, end_ - begin_);
    }
    void consume(std::size_t length) { begin_ += length; }

    // Reads the next piece when fewer than `length` bytes (at most a record) are buffered and
    // the block has more.
    [[nodiscard]] DatResult<void> buffer_at_least(std::size_t length) {
        if (end_ - begin_ >= length || unread_ == 0)
            return {};
        return read_next_piece();
    }

private:
    MetadataPieces(const FileExtPolyfill& source, std::uint64_t offset, std::uint32_t size,
                   ByteBuffer buffer)
        : source_(&source), offset_(offset), unread_(size), buffer_(std::move(buffer)) {}

    [[nodiscard]] DatResult<void> read_next_piece() {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        const std::size_t piece = std::min<std::size_t>(unread_, kMetadataPiece);
        if (auto read = source_->read_exact_at_compat(buffer_.span().subspan(end_, piece), offset_);
            !read)
            return tl::unexpected(DatError(read.error()));
        offset_ += piece;
        unread_ -= piece;
        end_ += piece;
        return {};
    }

    const FileExtPolyfill* source_;
    std::uint64_t offset_; // of the next piece
    std::size_t unread_;   // bytes of the block after the pieces read
    ByteBuffer buffer_;
    std::size_t begin_ = 0; // the buffered bytes not yet consumed
    std::size_t end_ = 0;
};

// Room for one more span. The record count only caps the vector: memory for the spans is
// taken as their records prove valid, not up front for the 100 million records that a
// damaged header may claim, and a valid block ends with exactly the room its spans need.
void make_room_for_one_more(std::vector<NamespaceSpan>& spans, std::uint32_t count) {
    constexpr std::size_t kRecordsPerPiece = kMetadataPiece / QraNamespaceIndexEntry::kSize;
    if (spans.size() < spans.capacity())
        return;
    spans.reserve(std::min<std::size_t>(count, std::max(kRecordsPerPiece, 2 * spans.capacity())));
}

// Appends one metadata record's span after checking it against the spans before it.
[[nodiscard]] DatResult<void> append_span(std::vector<NamespaceSpan>& spans,
                                          const QraNamespaceIndexEntry& record, std::uint32_t count,
                                          std::uint32_t total_entries) {
    auto namespace_ = ResourceNamespace::from_bytes(record.namespace_);
    if (!namespace_)
        return tl::unexpected(std::move(namespace_.error()));
    const std::uint32_t expected_start =
        spans.empty() ? 0 : spans.back().start_index + spans.back().entry_count;
    if (!spans.empty() && !(spans.back().namespace_ < *namespace_))
        return corruption("QRA namespace metadata is not strictly sorted");
    if (record.start_index != expected_start)
        return corruption(
            fmt::format("QRA namespace metadata is not contiguous: expected start {}, found {}",
                        expected_start, record.start_index));
    if (record.entry_count > std::numeric_limits<std::uint32_t>::max() - record.start_index)
        return corruption("QRA namespace span overflow");
    const std::uint32_t end = record.start_index + record.entry_count;
    if (end > total_entries)
        return corruption(fmt::format("QRA namespace span exceeds total entry count ({} > {})", end,
                                      total_entries));
    make_room_for_one_more(spans, count);
    spans.push_back({*namespace_, record.start_index, record.entry_count});
    return {};
}

} // namespace

DatResult<std::vector<NamespaceSpan>> read_namespace_spans(const FileExtPolyfill& source,
                                                           std::uint64_t metadata_offset,
                                                           std::uint32_t metadata_size,
                                                           std::uint32_t entry_count) {
    std::vector<NamespaceSpan> spans;
    if (metadata_size == 0)
        return spans;

    // The record count is checked against the header's size before any record is read: a
    // damaged header may claim gigabytes of metadata.
    auto pieces = MetadataPieces::read_first(source, metadata_offset, metadata_size);
    if (!pieces)
        return tl::unexpected(std::move(pieces.error()));
    BinaryReader count_reader(pieces->buffered());
    auto count = count_reader.read_u32();
    if (!count)
        return tl::unexpected(DatError(std::move(count.error())));
    const std::uint64_t required_size =
        sizeof(std::uint32_t) + std::uint64_t{*count} * QraNamespaceIndexEntry::kSize;
    if (required_size != metadata_size)
        return corruption(
            fmt::format("QRA metadata size mismatch: header says {}, metadata contents require {}",
                        metadata_size, required_size));
    pieces->consume(sizeof(std::uint32_t));

    for (std::uint32_t i = 0; i < *count; ++i) {
        if (auto buffered = pieces->buffer_at_least(QraNamespaceIndexEntry::kSize); !buffered)
            return tl::unexpected(std::move(buffered.error()));
        BinaryReader reader(pieces->buffered());
        auto record = QraNamespaceIndexEntry::decode(reader);
        if (!record)
            return tl::unexpected(DatError(std::move(record.error())));
        pieces->consume(QraNamespaceIndexEntry::kSize);
        if (auto appended = append_span(spans, *record, *count, entry_count); !appended)
            return tl::unexpected(std::move(appended.error()));
    }
    const std::uint32_t covered =
        spans.empty() ? 0 : spans.back().start_index + spans.back().entry_count;
    if (covered != entry_count)
        return corruption(
            fmt::format("QRA namespace metadata covered {} entries but header declares {}", covered,
                        entry_count));
    return spans;
}

} // namespace quellmar::dat
