// SPDX-License-Identifier: MIT
// Opens arbitrary bytes as a QRA archive and enumerates every namespace span with the span
// entry iterator, entry by entry and block by block, comparing what it hands out with the
// index entries decoded from the archive's own bytes.
//
// Input: byte 0 chooses the block size (bits 0-5: that many entries, 0 for the default; bit
// 6: a block size that is not a whole number of entries); the rest is the archive.
#include "byte_source.hpp"
#include "fuzz_check.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_entries.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace {

using quellmar::dat::NamespaceSpan;
using quellmar::dat::QraEntry;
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
        require(QraSpanEntries::decode(record.data()) == entries.entry(),
                "decode agrees with the enumeration");
        require(QraSpanEntries::file_id_of(record.data()) == entries.entry().file_id,
                "file_id_of reads the entry's id");
        ++expected_position;
    }
    require(expected_position == std::uint64_t{span.start_index} + span.entry_count,
            "every entry of the span is handed out");
    const auto again = entries.advance();
    require(again.has_value() && !*again, "the end stays the end");
}

// next_block() hands out the span's records as consecutive blocks of whole records, each
// within the block size, then an empty block.
void walk_blocks(Bytes bytes, const QraReader& reader, const NamespaceSpan& span,
                 std::size_t block_bytes) {
    QraSpanEntries entries(reader, span, block_bytes);
    const std::size_t largest = entries_per_block(block_bytes) * QraEntry::kSize;
    std::uint64_t expected_position = span.start_index;
    while (true) {
        std::uint32_t first_position = 0;
        const auto block = entries.next_block(first_position);
        require(block.has_value(), "the index of an archive in memory reads whole");
        if (block->empty())
            break;
        require(first_position == expected_position, "blocks follow one another");
        require(block->size() % QraEntry::kSize == 0, "a block holds whole records");
        require(block->size() <= largest, "a block is no larger than asked");
        const std::uint64_t count = block->size() / QraEntry::kSize;
        require(count <= std::uint64_t{span.start_index} + span.entry_count - expected_position,
                "no block runs past the span");
        const Bytes stored =
            bytes.subspan(static_cast<std::size_t>(reader.header().index_offset +
                                                   expected_position * QraEntry::kSize),
                          block->size());
        require(std::equal(block->begin(), block->end(), stored.begin(), stored.end()),
                "a block holds the stored records");
        expected_position += count;
    }
    require(expected_position == std::uint64_t{span.start_index} + span.entry_count,
            "the blocks cover the span");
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
        walk_blocks(bytes, *reader, span, block_bytes);
    }
    return 0;
}
