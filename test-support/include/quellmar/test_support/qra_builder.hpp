// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::test_support {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
Bytes bytes_of(const platform::ByteBuffer& buffer);
// One zstd frame holding `data`.
Bytes zstd_compress(std::span<const std::uint8_t> data);
// The same without the content size in its header, as a compressor that is not told the size
// writes it.
Bytes zstd_compress_unsized(std::span<const std::uint8_t> data);
// One zstd frame of `size` zero bytes, made without holding them; its header states the size
// when `stated`.
Bytes zstd_frame_of_zeros(std::uint64_t size, bool stated = true);

// One resource of a test archive. Every field of its index entry is derived from the
// description unless an override says otherwise.
struct QraTestEntry {
    std::uint32_t file_id = 0;
    Bytes data{};            // the resource's contents
    bool compressed = false; // stored as a zstd frame of `data`, flag 0x01
    bool fallback = false;   // flag 0x04
    std::uint32_t type_id = 0;
    std::uint8_t storage_id = 0;
    std::uint16_t reserved = 0;

    std::optional<std::string> namespace_field{}; // default: the label of its namespace
    std::optional<Bytes> payload{};               // the stored bytes; default: from `data`
    std::optional<std::uint64_t> offset{};        // default: where the payload is written
    std::optional<std::uint32_t> size{};          // default: data.size()
    std::optional<std::uint32_t> comp_size{};     // default: payload size
    std::optional<std::uint8_t> flags{};          // default: from `compressed` and `fallback`
};

// One namespace: its metadata record and the entries of its span, written in this order
// (neither the namespaces nor the entries are sorted for you).
struct QraTestNamespace {
    std::string label{}; // zero-filled to 32 bytes; may be empty or hold zero bytes
    std::vector<QraTestEntry> entries{};

    std::optional<std::uint32_t> start_index{}; // default: where its entries are written
    std::optional<std::uint32_t> entry_count{}; // default: entries.size()
};

struct QraHeaderOverrides {
    std::optional<std::array<std::uint8_t, 4>> magic{};
    std::optional<std::uint32_t> version{};
    std::optional<std::uint32_t> entry_count{};
    std::optional<std::uint64_t> index_offset{};
    std::optional<std::uint32_t> metadata_size{};
};

// A built archive and the values written into it.
struct QraImage {
    Bytes bytes{};
    dat::QraHeader header;
    std::uint64_t metadata_offset = 0;    // where the block was written
    std::uint64_t index_position = 0;     // where the index was written
    std::vector<dat::QraEntry> entries{}; // in index order

    // The file offset of the index entry at `index`.
    std::uint64_t entry_offset(std::size_t index) const {
        return index_position + index * dat::QraEntry::kSize;
    }
};

// Lays out a QRA archive in memory:
//   header (24 bytes) | payloads in index order | namespace metadata block | index
// The defaults give a valid archive; the overrides damage it in one chosen way.
struct QraBuilder {
    std::vector<QraTestNamespace> namespaces{};
    QraHeaderOverrides header{};
    std::optional<std::uint32_t> metadata_count{}; // the block's record count
    std::optional<Bytes> metadata_block{};         // replaces the whole block
    std::optional<std::size_t> file_size{};        // cut or zero-extend the file to this length

    QraImage image() const;
    Bytes build() const { return image().bytes; }
};

} // namespace quellmar::test_support
