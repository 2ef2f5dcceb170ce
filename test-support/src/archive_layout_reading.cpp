// SPDX-License-Identifier: MIT
#include "quellmar/test_support/archive_layout_reading.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <zstd.h>

namespace quellmar::test_support {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields at fixed offsets, every read checked against the file's end.
class Fields {
public:
    explicit Fields(const Bytes& bytes) : bytes_(bytes) {}

    // Folds the bytes from the highest address down, so the lowest one ends up least significant:
    // 51 52 41 00 gives 0x00415251. The result has room for a width of at most 8.
    std::uint64_t number(std::uint64_t at, unsigned width) const {
        need(at, width);
        std::uint64_t value = 0;
        for (unsigned i = width; i-- > 0;)
            value = (value << 8) | bytes_[at + i];
        return value;
    }
    // A label shorter than its 32 bytes ends at the first zero byte. A full one has none, so find
    // returns npos and substr keeps all 32.
    std::string label(std::uint64_t at) const {
        need(at, 32);
        std::string text(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(at + 32));
        return text.substr(0, text.find('\0'));
    }
    Bytes range(std::uint64_t at, std::uint64_t length) const {
        need(at, length);
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                bytes_.begin() + static_cast<std::ptrdiff_t>(at + length)};
    }

private:
    void need(std::uint64_t at, std::uint64_t length) const {
        // Subtracting after the first test avoids at + length, which could wrap for a huge offset.
        // In a file of 100 bytes, a field of 4 at 96 passes and one of 5 throws.
        if (at > bytes_.size() || length > bytes_.size() - at)
            throw std::runtime_error("a field lies past the end of the archive");
    }
    // A reference, so the byte vector must outlive this reader.
    const Bytes& bytes_;
};

Bytes decompressed(const Bytes& frame, std::uint32_t size) {
    Bytes data(size);
    // The buffer has exactly the entry's size: a longer content makes zstd report an error, and a
    // shorter one shows in the produced count.
    const std::size_t produced =
        ZSTD_decompress(data.data(), data.size(), frame.data(), frame.size());
    if (ZSTD_isError(produced) || produced != size)
        throw std::runtime_error("a payload does not decode to its entry's size");
    return data;
}

} // namespace

LaidOutArchive read_archive_layout(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields no bytes, and the first field read below then throws.
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    const Fields fields(bytes);
    if (fields.number(0, 4) != 0x00415251 || fields.number(4, 4) != 2)
        throw std::runtime_error("not a QRA archive of version 2");
    const std::uint64_t entry_count = fields.number(8, 4);
    const std::uint64_t index_offset = fields.number(12, 8);
    const std::uint64_t metadata_size = fields.number(20, 4);
    // Keeps the unsigned subtraction below from wrapping.
    if (metadata_size > index_offset)
        throw std::runtime_error("the namespace records lie before the file");
    const std::uint64_t metadata = index_offset - metadata_size;
    const std::uint64_t records = fields.number(metadata, 4);
    // The block is a count of 4 bytes and 40 bytes for each record, so two records need 84. The
    // count is held in 64 bits, where the product cannot overflow.
    if (4 + 40 * records != metadata_size)
        throw std::runtime_error("the namespace records do not fill their block");
    LaidOutArchive archive;
    std::uint64_t expected_start = 0;
    for (std::uint64_t r = 0; r < records; ++r) {
        const std::uint64_t at = metadata + 4 + 40 * r;
        const std::string label = fields.label(at);
        const std::uint64_t start = fields.number(at + 32, 4);
        const std::uint64_t count = fields.number(at + 36, 4);
        // Each span must begin where the last one ended. With 3 entries, (0, 2) and (2, 1) pass,
        // while (0, 2) and (1, 2) overlap and throw.
        if (start != expected_start || start + count > entry_count)
            throw std::runtime_error("the spans do not tile the index");
        archive.labels.push_back(label);
        for (std::uint64_t i = start; i < start + count; ++i) {
            // An index entry takes 60 bytes: 32 for its namespace field, then 28 for the numbers
            // read below.
            const std::uint64_t e = index_offset + 60 * i;
            // The label is the one of the record whose span holds the entry; the entry's own
            // namespace field is not read.
            LaidOutEntry entry{.label = label,
                               .file_id = static_cast<std::uint32_t>(fields.number(e + 32, 4)),
                               .type_id = static_cast<std::uint32_t>(fields.number(e + 36, 4)),
                               .offset = fields.number(e + 40, 8),
                               .size = static_cast<std::uint32_t>(fields.number(e + 48, 4)),
                               .comp_size = static_cast<std::uint32_t>(fields.number(e + 52, 4)),
                               .flags = static_cast<std::uint8_t>(fields.number(e + 56, 1)),
                               .storage_id = static_cast<std::uint8_t>(fields.number(e + 57, 1)),
                               .reserved = static_cast<std::uint16_t>(fields.number(e + 58, 2)),
                               .data = {}};
            const Bytes payload = fields.range(entry.offset, entry.comp_size);
            // Bit 0 of the flags marks a zstd frame; otherwise the payload is the data itself.
            entry.data = (entry.flags & 0x01) != 0 ? decompressed(payload, entry.size) : payload;
            archive.entries.push_back(std::move(entry));
        }
        expected_start = start + count;
    }
    // The loop refuses gaps and overlaps, but only this finds entries left over after the last
    // span.
    if (expected_start != entry_count)
        throw std::runtime_error("the spans do not cover the index");
    return archive;
}

} // namespace quellmar::test_support
