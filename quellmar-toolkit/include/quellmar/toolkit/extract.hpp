// SPDX-License-Identifier: MIT
#pragma once

// Extracting what mounted content serves into a directory: for a program that unpacks content (qra
// extract), and what the tree holds for each key, for a program that shows the same tree
// without writing it (qra mount).

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::toolkit {

using content::MountedArchive;

using content::ListingFilter;

struct ExtractOptions {
    ListingFilter filter{};
    // By archive, in mount order: only the keys whose winning copy lies in a marked archive;
    // empty: every key.
    std::vector<bool> winners_from{};
    bool force = false; // write into a directory that is not empty
    // Write each winner's stored payload as it is (compressed ones stay compressed), which the
    // manifest records so that pack stores it as it is again.
    bool raw = false;
    // Threads that read, decompress and write files; none: all CPUs (platform::workers).
    std::optional<unsigned> jobs = 1;
    // Files (units) and their bytes done and in all.
    platform::ProgressCounters* progress = nullptr;
};

struct ExtractSummary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Writes what the client reads for every key that `archives` serve (within the filter) into
// `dir`, one file per key at its entry_path, and the manifest at the root (with `raw`, what
// the archive stores instead). The manifest declares every namespace of `archives` that no
// file lies in, the filter's choice or not, so that the tree packs into an archive that has
// as many namespaces as the content: one that mounts among the content's archives as they do.
// `dir` is made when it does not exist; one that holds anything is
// refused unless `force`. Before anything is written the bytes that the files will take (a
// stored entry's payload, a compressed one's size) are added up and compared with what the file
// system has free. Inside `dir` no symbolic link is ever followed: a folder that is one fails
// the run, a file that is one is replaced. Where the file system takes two names for one (one
// that does not tell upper from lower case, say), two namespaces whose folders are one, or an
// entry file whose name is a folder of the run, are refused before any file is written.
// Before the first file the manifest holds partial_tree_line() alone, in place of an earlier
// tree's, and only once every file is in place is it replaced by the whole manifest: a run that
// fails or is ended leaves a tree that says it is not whole, which pack refuses. Each file,
// and the manifest, is written as platform::OutputFile::create_in writes one: under a random
// temporary name, then renamed, which replaces whatever lies under the name (a file, a
// symbolic link, a FIFO) without opening it, so a failed run never leaves a part of a file
// under an entry's name, and a signal none of the temporary files. The data goes to each file
// a window at a time as it is read (dat::EntryReader): no whole copy of an entry is held.
[[nodiscard]] tl::expected<ExtractSummary, platform::ErrorChain>
extract_content(std::span<const MountedArchive> archives, const std::filesystem::path& dir,
                const ExtractOptions& options);

// What an extracted tree holds for one key, written once for extract and for the programs that
// show the same tree without writing it (a mounted file system):
//
// The bytes of the key's file when the key is served by `entry`: the stored payload with `raw`
// and for an entry that is not compressed (which the reader returns whatever the entry's size
// field says), and otherwise the data, whose size decompression checks.
[[nodiscard]] std::uint64_t extracted_file_size(const dat::QraEntry& entry, bool raw);

// The manifest record of the key's file when the key is served by `entry` of the archive
// named `archive_name` whose path, in display form, is `archive_path`.
[[nodiscard]] ManifestRecord extracted_file_record(std::string_view namespace_,
                                                   std::uint32_t file_id,
                                                   const dat::QraEntry& entry, bool raw,
                                                   std::string_view archive_name,
                                                   std::string archive_path);

// The labels of the namespaces that the manifest declares, in namespace order: those of
// `archives` for which `has_files` says that no file of the tree lies in them.
[[nodiscard]] std::vector<std::string>
namespaces_without_files(std::span<const MountedArchive> archives,
                         const std::function<bool(const dat::ResourceNamespace&)>& has_files);

} // namespace quellmar::toolkit
