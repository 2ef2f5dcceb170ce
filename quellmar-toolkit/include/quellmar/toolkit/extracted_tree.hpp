// SPDX-License-Identifier: MIT
#pragma once

// Where a key's file lies in an extracted tree and what its manifest says: for a program that
// writes or reads such a tree.

#include "quellmar/content/resource_key_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

// How content extracted from archives lies in a directory, for the tools that write such a
// tree and the ones that read it back: one rule each for where a key's file goes and for the
// manifest that records what the files were.
namespace quellmar::toolkit {

using content::OwnedResourceKey;

// The file of a key, relative to the tree's root: a directory level for each '/'-separated
// part of the label, then the id as 8 upper-case hexadecimal digits ("eor/portal/0E000007").
// Each part is written as it is when it is made of letters, digits and "-_.+,=@~" only, does
// not begin with '.' and is not 8 hexadecimal digits; any other byte becomes '%' and two
// upper-case hexadecimal digits, and an empty part is a lone '%'. So every label, whatever it
// holds ("..", empty parts, control characters), gives a path that stays inside the tree, that
// no other key gives, and that names no file system rejects; and ordinary labels stay as they
// are.
[[nodiscard]] std::string entry_path(std::string_view namespace_, std::uint32_t file_id);

// The key whose entry_path is `relative`, or why it is not one ("/"-separated, relative).
[[nodiscard]] tl::expected<OwnedResourceKey, std::string>
key_of_entry_path(std::string_view relative);

// The manifest's name at the tree's root; entry_path never gives a path that begins with '.',
// so it cannot be taken for an entry.
inline constexpr std::string_view kManifestName = ".qra-manifest.jsonl";

// One line of a manifest: a key, its file and the index fields of the copy it came from.
struct ManifestRecord {
    OwnedResourceKey key;
    std::string file;       // relative to the manifest's folder, or absolute
    std::uint8_t flags = 0; // as the copy's index entry holds them, every bit
    std::uint32_t type_id = 0;
    std::uint8_t storage_id = 0;
    std::uint16_t reserved = 0; // the index entry's reserved field, carried
    // The file holds the stored payload as it is (compressed when `flags` say so), not the
    // data, which is `size` bytes long.
    bool raw = false;
    std::uint32_t size = 0;     // written and read only for a raw file
    std::string archive;        // the file name of the archive it came from, for people
    std::string archive_path{}; // that archive's path (display form), for people
};

// A JSON object on one line, without the line's end:
// {"key":"eor/portal:0x0E000007","namespace":"eor/portal","file_id":234881031,
//  "file":"eor/portal/0E000007","flags":5,"type_id":0,"storage_id":0,"archive":"a.qra"}
// The archive's name comes again as "archive_name" and its path as "archive_path" after
// "archive", as every verb of qra names an archive; none of the three is read back.
// A raw file's record has "raw":true,"size":N before "archive"; a reader that does not know
// them packs the payload as data, which is why they are only ever written for raw files.
// "reserved":N follows "storage_id" only when the field is not 0, so that the records of
// every other entry are as they were before it was written, and a record without it is read
// as 0. Bytes of a file name that are not UTF-8 are written as U+FFFD.
[[nodiscard]] std::string manifest_line(const ManifestRecord& record);

// A namespace that the content declares and that no record's key lies in. The client's mount
// order counts an archive's namespaces, so such a namespace is part of what an archive serves
// even though no file stands for it.
struct DeclaredNamespace {
    std::string namespace_;
};

// A line of its own kind, told from a record by its "type", which records never have:
// {"type":"namespace","namespace":"eor/empty"}
// A manifest holds such lines only when the content declares such a namespace, so every other
// manifest is as it was before they existed, and readers that do not know them refuse them
// naming the line (a record's "file_id" is missing) rather than pack an archive without them.
[[nodiscard]] std::string declared_namespace_line(std::string_view namespace_);

// The mark of a tree that is not whole: extract writes a manifest of this one line before it
// writes any file, and replaces it by the whole manifest once every file is in place, so that a
// tree that a failed or interrupted extract left says so and is never packed as the content.
// {"type":"partial"}
struct PartialTreeMark {};

[[nodiscard]] std::string partial_tree_line();

using ManifestLine = std::variant<ManifestRecord, DeclaredNamespace, PartialTreeMark>;

// What one manifest line holds: a partial tree's mark is told by its "type" alone. A record's
// key is its "namespace" and "file_id", or its "key" ("eor/portal:0x0E000007", as the command
// line writes keys) where they are absent; when both are given they must name the same key,
// or the line is refused, saying what each gives. "file_id" is a JSON number or a string as
// the command line takes ids ("0x0E000007", "234881031"). "file" is required, and "size" too
// when "raw" is true; the other fields ("flags", "type_id", "storage_id", "reserved", "raw",
// "archive") default to 0, false and "". A declared namespace needs a "namespace" that the
// namespace rules accept. On failure, the reason in words.
[[nodiscard]] tl::expected<ManifestLine, std::string> parse_manifest_line(std::string_view line);

} // namespace quellmar::toolkit
