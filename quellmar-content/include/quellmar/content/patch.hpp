// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::content {

struct PatchOptions {
    unsigned jobs = 1;
    // Counts the comparison of the two contents, which reads and compares the data of every
    // key whose copies are of equal size, as diff_content's does.
    platform::ProgressCounters* progress = nullptr;
    // Each key that the old content serves and the new one does not, in key order: an archive
    // added beside the old content can hide copies but never take a key away.
    std::function<void(const dat::ResourceNamespace& namespace_, std::uint32_t file_id)>
        on_removed{};
};

struct PatchSummary {
    dat::QraWriteTotals totals{};
    std::uint64_t added = 0;   // keys that only the new content serves
    std::uint64_t changed = 0; // keys whose data, size or flags differ
    std::uint64_t removed = 0; // keys that the patch cannot remove (PatchOptions::on_removed)
};

// Writes at `out` the smallest archive that, placed beside the archives of the old content,
// makes every key that the new content serves resolve to the new content's bytes: the winning
// copy of every key added or changed, its stored payload copied as it is. The patch declares
// every namespace of either side, so that it mounts before every old archive (more namespaces
// first, then by file name); when its file name would rank it after an old archive of as many
// namespaces, nothing is written and the failure says which archive and why. A new winner that
// is a fallback copy is stored unmarked when an unmarked old copy would otherwise hide it.
//
// What was written is then checked: the old archives and the patch, mounted together, are
// compared with the new content data for data, and any key that does not resolve to the new
// content's bytes (besides those that the patch cannot remove) fails the run. A copy that
// could not be read, on either side, fails it too.
//
// `out` is written as every archive is (dat::archive_output_options): under a temporary name
// beside it, kept there while the check reads it, and renamed over `out` only once the check
// passed; after any failure `out` is as it was. A target that cannot take an archive (a FIFO,
// a device), that the caller may not write, or that is one of the archives of either side
// (through any link) is refused before either content is read.
[[nodiscard]] tl::expected<PatchSummary, platform::ErrorChain>
write_patch(std::span<const MountedArchive> old_archives,
            std::span<const MountedArchive> new_archives, const std::filesystem::path& out,
            const PatchOptions& options);

} // namespace quellmar::content
