// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quellmar::dat {

// Whole 60-byte index records as QraReader::read_index_entries reads them into a caller's
// buffer, read by their number in it: for a caller that reads the index in blocks of its own,
// as a merge of thousands of spans does with one window per span. A view; the buffer must
// outlive it.
class QraIndexRecords {
public:
    // `bytes` holds whole records.
    explicit QraIndexRecords(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        assert(bytes.size() % QraEntry::kSize == 0);
    }

    [[nodiscard]] std::size_t size() const { return bytes_.size() / QraEntry::kSize; }

    // The id of record `i`. Defined here, to be inlined: a merge reads it once for every
    // entry, and the compiler makes the four bytes one load.
    [[nodiscard]] std::uint32_t file_id(std::size_t i) const {
        assert(i < size());
        const std::uint8_t* id = bytes_.data() + i * QraEntry::kSize + QraEntry::kFileIdOffset;
        return std::uint32_t{id[0]} | std::uint32_t{id[1]} << 8 | std::uint32_t{id[2]} << 16 |
               std::uint32_t{id[3]} << 24;
    }

    // All the fields of record `i`, decoded as QraEntry::decode decodes them.
    [[nodiscard]] QraEntry entry(std::size_t i) const {
        assert(i < size());
        return QraEntry::from_record(std::span<const std::uint8_t, QraEntry::kSize>(
            bytes_.data() + i * QraEntry::kSize, QraEntry::kSize));
    }

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace quellmar::dat
