// SPDX-License-Identifier: MIT
#pragma once

// The smallest archive that turns old content into new: for a program that ships a patch (qra diff
// --patch).

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::toolkit {

using content::MountedArchive;

using content::MountedContent;

struct PatchOptions {
    std::optional<unsigned> jobs = 1; // compressing threads; none: all CPUs (platform::workers)
    // Counts the comparison of the two contents, which reads and compares the data of every
    // key whose copies are of equal size, as diff_content's does.
    platform::ProgressCounters* progress = nullptr;
    // Each key that the old content serves and the new one does not, in key order: an archive
    // added beside the old content can hide copies but never take a key away.
    std::function<void(const dat::ResourceNamespace& namespace_, std::uint32_t file_id)>
        on_removed{};
    // Each key whose new winner is a fallback copy where the old content's winner is unmarked,
    // in key order: a fallback copy in the patch would lose to the old unmarked one, so the
    // patch serves the new bytes from an unmarked copy, or none at all when the old copy reads
    // the same, and the mark is lost.
    std::function<void(const dat::ResourceNamespace& namespace_, std::uint32_t file_id)>
        on_fallback_not_kept{};
};

struct PatchSummary {
    dat::QraWriteTotals totals{};
    std::uint64_t added = 0;   // keys that only the new content serves
    std::uint64_t changed = 0; // keys whose data or fields differ, copied into the patch
    std::uint64_t removed = 0; // keys that the patch cannot remove (PatchOptions::on_removed)
    // keys whose fallback mark the patch cannot keep (PatchOptions::on_fallback_not_kept)
    std::uint64_t fallback_not_kept = 0;

    // Whether some key does not resolve in the old content with the patch as in the new one.
    [[nodiscard]] bool incomplete() const { return removed + fallback_not_kept > 0; }
};

// Writes at `out` the smallest archive that, placed beside the archives of the old content,
// makes every key that the new content serves resolve as in the new content: the winning copy
// of every key added or changed, its stored payload copied as it is, with its type_id and
// storage_id. A key whose copies differ only in the compressed bit is left out: the client
// reads the same bytes. The patch declares every namespace of either side, so that it mounts
// before every old archive (more namespaces first, then by file name). Nothing is written when
// a mount of the old content's directory would not take `out` (check_mounted_beside: a
// "*.qra" directly in the directory mounted, or beside the one archive mounted), nor when its
// file name would rank it after an old archive of as many namespaces; the failure says why.
// A new winner that is a fallback copy is stored unmarked when an unmarked old copy would
// otherwise hide it, and reported (PatchOptions::on_fallback_not_kept).
//
// What was written is then checked: the mount of the old content's directory with the patch in
// it, as the client mounts it (mount_beside), is compared with the new content data for data,
// and any key that does not resolve as in the new content fails the run, besides those that
// the patch cannot remove, those whose fallback mark it cannot keep and those whose copies
// differ only in the compressed bit. A copy that could not be read, on either side, fails it
// too.
//
// `out` is written as every archive is (dat::archive_output_options): under a temporary name
// beside it, kept there while the check reads it, and renamed over `out` only once the check
// passed; after any failure `out` is as it was. A target that cannot take an archive (a FIFO,
// a device), that the caller may not write, or that is one of the archives of either side
// (through any link) is refused before either content is read.
[[nodiscard]] tl::expected<PatchSummary, platform::ErrorChain>
write_patch(const MountedContent& old_content, std::span<const MountedArchive> new_archives,
            const std::filesystem::path& out, const PatchOptions& options);

} // namespace quellmar::toolkit
