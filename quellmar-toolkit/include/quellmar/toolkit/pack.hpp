// SPDX-License-Identifier: MIT
#pragma once

// Packing an extracted tree into an archive: for a program that builds an archive from files (qra
// pack).

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::toolkit {

using content::MountedArchive;

struct PackOptions {
    std::optional<int> zstd_level = 3; // none: every payload stored as it is
    std::optional<unsigned> jobs = 1;  // compressing threads; none: all CPUs (platform::workers)
    platform::ProgressCounters* progress = nullptr;
    // Pack the files that the tree's manifest does not list, and under a tree without one the
    // files that begin as zstd frames, as data with default marks, instead of refusing them.
    bool take_unlisted = false;
    // The archives before which `out` is to mount once it lies among them, as a patch of their
    // content: every namespace that they declare is declared in `out` too, so that it has at
    // least as many as any of them, and its file name is checked against theirs
    // (check_mounts_first) before anything is written.
    std::optional<std::span<const MountedArchive>> mount_first_among{};
};

// Writes the archive `out` from an extracted tree, every file under `dir` becoming the entry
// whose entry_path it lies at. The manifest at the root, when there is one, decides:
// - each file is packed with the flags (every bit), type_id, storage_id and reserved field
//   that its record gives, and stored compressed (at the level, even when that does not make
//   it smaller) or plain as the record says. A level of none stores every file that is not raw
//   as it is, whatever its record says. A file that the record says is raw holds the stored
//   payload, which is stored as it is; a compressed one that does not decompress to its
//   recorded size fails the run naming it;
// - a file that no record lists is refused, since it may be left from another extract (with
//   `take_unlisted`: compressed when that makes it smaller, every mark 0), and so is a record
//   whose file is missing: the refusal counts such files and names the first ones;
// - the namespaces that it declares are declared in the archive, entries or not;
// - a manifest that marks the tree as partial, one that is not a regular file (a symbolic
//   link, a FIFO, a folder; it is never followed nor waited on) and one that cannot be read
//   fail the run naming it.
// Without a manifest, every file is packed as a file without a record, except that files that
// begin as zstd frames are refused (unless `take_unlisted`): that is how the files of a raw
// tree begin, and packing them as data would make entries whose data is the frame.
// A file whose path is not an entry path, and anything that is neither a folder nor a regular
// file (a symbolic link among them), fail the run naming it. With `mount_first_among`, an
// archive that would not mount before each of them is refused too. Every refusal comes before
// anything is written.
//
// `out` is written as every archive is (dat::archive_output_options). A target that cannot take
// an archive (a FIFO, a device), that the caller may not write, or that is the manifest is
// refused before anything is read; one that is a packed file, through any link, as the writer
// opens that file: "refusing to write {out}: it is {path}, an input of this run". After any
// failure `out` is as it was.
[[nodiscard]] tl::expected<dat::QraWriteTotals, platform::ErrorChain>
pack_tree(const std::filesystem::path& dir, const std::filesystem::path& out,
          const PackOptions& options);

// The same from the entries of a manifest alone, whose files lie anywhere: a relative "file"
// is taken from the manifest's folder, and each record's file must be there. The manifest is
// opened as any named file (through a link too); `take_unlisted` is not used.
[[nodiscard]] tl::expected<dat::QraWriteTotals, platform::ErrorChain>
pack_manifest(const std::filesystem::path& manifest, const std::filesystem::path& out,
              const PackOptions& options);

} // namespace quellmar::toolkit
