// SPDX-License-Identifier: MIT
#pragma once

// One archive that serves what several serve: for a program that merges mounted content into one
// archive (qra repack).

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

struct RepackOptions {
    // Index entries listed, and stored bytes copied.
    platform::ProgressCounters* progress = nullptr;
    // Check each distinct payload before it is copied: a compressed one is decompressed and
    // must give its entry's size. Without it, payloads are copied as they are read, neither
    // decompressed nor checked, so damage in them is carried over unseen.
    bool check_payloads = false;
    // As PackOptions::mount_first_among: the archives before which `out` is to mount once it
    // lies among them. Their namespaces are declared in `out`, and its file name is checked
    // against theirs before anything is written.
    std::optional<std::span<const MountedArchive>> mount_first_among{};
};

// Writes the one archive `out` that serves exactly what `archives` serve: every winner's
// stored payload copied as it is, with its flags (the carried bits too), type_id, storage_id
// and reserved field, and every namespace that the archives declare. Copies that share stored
// bytes in their archive share them in `out`, so it is never larger than the archives
// together. The winners are copied as the merged listing yields them, in index order, so
// memory holds neither the index nor the payloads: it grows only with the number of distinct
// stored payloads. A payload that cannot be read, or that the check finds damaged, fails the
// run naming the key and the archive, and leaves no `out`.
//
// `out` is written as dat::QraOrderedWriter writes an archive. A target that is one of
// `archives` (through any link) is refused before anything is read: "refusing to write {out}:
// it is the mounted archive {path}"; so is a FIFO or a device, which cannot take an archive.
[[nodiscard]] tl::expected<dat::QraWriteTotals, platform::ErrorChain>
repack_content(std::span<const MountedArchive> archives, const std::filesystem::path& out,
               const RepackOptions& options);

} // namespace quellmar::toolkit
