// SPDX-License-Identifier: MIT
// Opens arbitrary bytes as a QRA archive and enumerates every namespace span with the span
// entry iterator, and reads each span in blocks of whole records through QraIndexRecords,
// comparing what both hand out with the index entries decoded from the archive's own bytes.
//
// Input: byte 0 chooses the block size (bits 0-5: that many entries, 0 for the default; bit
// 6: a block size that is not a whole number of entries); the rest is the archive.
#include "byte_source.hpp"
#include "fuzz_check.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/dat/index_records.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

using quellmar::dat::NamespaceSpan;
using quellmar::dat::QraEntry;
using quellmar::dat::QraIndexRecords;
using quellmar::dat::QraReader;
using quellmar::dat::QraSpanEntries;
using quellmar::fuzz::require;
using Bytes = std::span<const std::uint8_t>;

std::size_t block_bytes_of(std::uint8_t selector) {
    const std::size_t entries = selector & 0x3Fu;
    if (entries == 0)
        return QraSpanEntries::kDefaultBlockBytes;
    const std::size_t odd = (selector & 0x40) != 0 ? QraEntry::kSize - 1 : 0;
    return entries * QraEntry::kSize + odd;
}

// The blocks hold at most this many entries: the size rounded down, at least one.
std::size_t entries_per_block(std::size_t block_bytes) {
    return std::max<std::size_t>(1, block_bytes / QraEntry::kSize);
}

Bytes record_at(Bytes bytes, const QraReader& reader, std::uint64_t position) {
    const std::uint64_t offset = reader.header().index_offset + position * QraEntry::kSize;
    return bytes.subspan(static_cast<std::size_t>(offset), QraEntry::kSize);
}

QraEntry decoded(Bytes record) {
    quellmar::platform::BinaryReader decoder(record);
    auto entry = QraEntry::decode(decoder);
    require(entry.has_value(), "a whole index entry decodes");
    return *entry;
}

// advance() hands out every entry of the span once, in index order, decoded as
// QraEntry::decode decodes it; then false, and false again.
void walk_entries(Bytes bytes, const QraReader& reader, const NamespaceSpan& span,
                  std::size_t block_bytes) {
    QraSpanEntries entries(reader, span, block_bytes);
    require(entries.span() == span, "the enumeration keeps its span");
    std::uint64_t expected_position = span.start_index;
    while (true) {
        const auto more = entries.advance();
        require(more.has_value(), "the index of an archive in memory reads whole");
        if (!*more)
            break;
        require(expected_position < std::uint64_t{span.start_index} + span.entry_count,
                "no entry past the span");
        require(entries.position() == expected_position, "entries come in index order");
        const Bytes record = record_at(bytes, reader, expected_position);
        require(entries.entry() == decoded(record), "an entry decodes as QraEntry::decode");
        const QraIndexRecords records(record);
        require(records.entry(0) == entries.entry(), "the records' decoding agrees");
        require(records.file_id(0) == entries.entry().file_id, "file_id reads the entry's id");
        ++expected_position;
    }
    require(expected_position == std::uint64_t{span.start_index} + span.entry_count,
            "every entry of the span is handed out");
    const auto again = entries.advance();
    require(again.has_value() && !*again, "the end stays the end");
}
// The span read in blocks of whole records (read_index_entries), each record read through
// QraIndexRecords as QraEntry::decode decodes it.
void walk_records(Bytes bytes, const QraReader& reader, const NamespaceSpan& span,
                  std::size_t block_bytes) {
    const std::size_t per_block = entries_per_block(block_bytes);
    std::vector<std::uint8_t> block(per_block * QraEntry::kSize);
    const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
    for (std::uint64_t first = span.start_index; first < end;) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(per_block, end - first));
        const std::span<std::uint8_t> into(block.data(), count * QraEntry::kSize);
        require(reader.read_index_entries(first, into).has_value(),
                "the index of an archive in memory reads whole");
        const QraIndexRecords records(into);
        require(records.size() == count, "the view holds the records read");
        for (std::size_t i = 0; i < count; ++i) {
            const QraEntry stored = decoded(record_at(bytes, reader, first + i));
            require(records.entry(i) == stored, "a record decodes as QraEntry::decode");
            require(records.file_id(i) == stored.file_id, "file_id reads the record's id");
        }
        first += count;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t block_bytes = block_bytes_of(data[0]);
    const Bytes bytes(data + 1, size - 1);
    auto reader = QraReader::from_source(std::make_unique<quellmar::fuzz::ByteSource>(bytes));
    if (!reader)
        return 0;
    for (const NamespaceSpan& span : reader->namespace_spans()) {
        walk_entries(bytes, *reader, span, block_bytes);
        walk_records(bytes, *reader, span, block_bytes);
    }
    return 0;
}
