// SPDX-License-Identifier: MIT
#pragma once

// The comparison of two mounts, key by key: for a program that shows what changed between two
// versions of the content (qra diff).

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/toolkit/key_difference.hpp"

#include <functional>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::toolkit {

using content::MountedArchive;

// Compares two mounted contents as the client resolves them: the winning copy of every key on
// each side, through two merged listings streamed side by side (each on a thread of its own,
// in bounded steps), so memory does not grow with the number of keys. Archives are matched by
// file name. With `compare_content`, copies of equal size are read, decompressed and compared
// byte for byte, a window at a time, so that no whole copy is held. When no thread can be started,
// a listing runs whole on the calling thread instead. Fails only for want of memory. `progress`
// counts the entries of both listings, as list_merged's does.
[[nodiscard]] tl::expected<ContentDiffSummary, platform::ErrorChain>
diff_content(std::span<const MountedArchive> old_archives,
             std::span<const MountedArchive> new_archives, bool compare_content,
             ContentDiffObserver& observer, platform::ProgressCounters* progress = nullptr);

// Which keys' data a comparison reads: asked for every key that both sides serve, in index
// order, with the two winning copies, before their fields are compared. Copies of equal size
// whose data it asks for are compared as with `compare_content`; the others by their fields
// alone, so their data_changed is false.
using CompareDataOf = std::function<bool(const ServedCopy& old_copy, const ServedCopy& new_copy)>;

// The same comparison, the data read for the keys that `compare_data_of` picks.
[[nodiscard]] tl::expected<ContentDiffSummary, platform::ErrorChain>
diff_content(std::span<const MountedArchive> old_archives,
             std::span<const MountedArchive> new_archives, const CompareDataOf& compare_data_of,
             ContentDiffObserver& observer, platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::toolkit
