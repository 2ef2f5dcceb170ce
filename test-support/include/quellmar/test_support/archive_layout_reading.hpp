// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quellmar::test_support {

// One index entry as the file holds it, with the data that its payload gives.
struct LaidOutEntry {
    std::string label; // the namespace of its span
    std::uint32_t file_id = 0;
    std::uint32_t type_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t comp_size = 0;
    std::uint8_t flags = 0;
    std::uint8_t storage_id = 0;
    std::uint16_t reserved = 0;
    std::vector<std::uint8_t> data; // the payload, decompressed when flag 0x01 says so
};

struct LaidOutArchive {
    std::vector<std::string> labels;   // of the namespace records, in file order
    std::vector<LaidOutEntry> entries; // in index order
};

// The archive at `path` read straight from its bytes by the format's layout (the header, the
// namespace records, the 60-byte index entries, each payload) with none of the libraries'
// code: a yardstick for tests of what the writers write. Throws std::runtime_error on a file
// that does not follow the layout, or a payload that zstd does not decode to the entry's size.
LaidOutArchive read_archive_layout(const std::filesystem::path& path);

} // namespace quellmar::test_support
