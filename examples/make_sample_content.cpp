// SPDX-License-Identifier: MIT
// Builds the sample content directory from examples/emotes.tsv:
//
//   legacy.qra  four namespaces: mounted first; an older, smaller chat pose table marked
//               as a fallback copy
//   core.qra    three namespaces: the current chat pose table, zstd-compressed
//   sounds.qra  one namespace, no table
//
// Mounted as a directory, the catalog comes from core.qra: an unmarked copy beats a fallback
// copy even in an archive of higher priority. Mounted alone, legacy.qra serves its old table.
//
//   make_sample_content EMOTES_TSV OUTPUT_DIR

#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/toolkit/chat_pose_table_text.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quellmar::test_support::Bytes;
using quellmar::test_support::QraBuilder;
using quellmar::test_support::QraTestEntry;
using quellmar::test_support::QraTestNamespace;

constexpr std::uint32_t kChatPoseTableId = 0x0E000007;
constexpr std::size_t kLegacyRows = 12;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text with only its first `rows` lines that add entries; comments and empty lines kept.
std::string first_rows(const std::string& text, std::size_t rows) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; rows > 0 && std::getline(in, line);) {
        if (!line.empty() && line[0] != '#')
            --rows;
        kept += line + "\n";
    }
    return kept;
}

// The table, built as `qra table build` builds it.
Bytes chat_pose_table(const std::string& text) {
    auto table = quellmar::toolkit::chat_pose_table_from_text(text, kChatPoseTableId);
    if (!table)
        throw std::runtime_error(table.error().message());
    return *table;
}

// A few resources of other kinds, so that lookups bisect real spans.
std::vector<QraTestEntry> filler(std::uint32_t first_id, int count) {
    std::vector<QraTestEntry> entries;
    for (int i = 0; i < count; ++i) {
        const auto id = first_id + static_cast<std::uint32_t>(i);
        // Ids count up from first_id. Entries at even positions are compressed and the others
        // stored as they are, so both forms occur once count is 2 or more.
        entries.push_back(
            {.file_id = id,
             .data = quellmar::test_support::bytes_of("sample resource " + std::to_string(id)),
             .compressed = i % 2 == 0});
    }
    return entries;
}

QraTestNamespace portal_with_table(Bytes table, bool fallback) {
    // Six fillers take ids 0x0E000001 to 0x0E000006, the table follows as 0x0E000007, and four
    // more start at 0x0E000010. The ids therefore ascend without a repeat; a seventh filler here
    // would collide with the table.
    QraTestNamespace portal{.label = "eor/portal", .entries = filler(0x0E000001, 6)};
    QraTestEntry entry{.file_id = kChatPoseTableId,
                       .data = std::move(table),
                       .compressed = true,
                       .fallback = fallback};
    portal.entries.push_back(std::move(entry));
    for (auto& extra : filler(0x0E000010, 4))
        portal.entries.push_back(std::move(extra));
    return portal;
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_sample_content EMOTES_TSV OUTPUT_DIR\n");
        return 2;
    }
    try {
        const std::string rows = read_text(argv[1]);
        const fs::path out = argv[2];
        fs::create_directories(out);

        const std::string legacy_rows = first_rows(rows, kLegacyRows);
        write_file(
            out / "legacy.qra",
            QraBuilder{.namespaces = {{.label = "eor/cell", .entries = filler(0x0D000001, 3)},
                                      portal_with_table(chat_pose_table(legacy_rows), true),
                                      {.label = "eor/sound", .entries = filler(0x0A000001, 2)},
                                      {.label = "eor/text", .entries = filler(0x23000001, 2)}}}
                .build());
        write_file(
            out / "core.qra",
            QraBuilder{.namespaces = {{.label = "eor/cell", .entries = filler(0x0D000001, 8)},
                                      portal_with_table(chat_pose_table(rows), false),
                                      {.label = "eor/text", .entries = filler(0x23000001, 5)}}}
                .build());
        write_file(
            out / "sounds.qra",
            QraBuilder{.namespaces = {{.label = "eor/sound", .entries = filler(0x0A000001, 9)}}}
                .build());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_sample_content: %s\n", error.what());
        return 1;
    }
    return 0;
}
