// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace quellmar::toolkit {

using content::MountedArchive;

using content::MountedContent;

// A key as the patch writer remembers it: the namespace's label and the id.
using PatchKey = std::pair<std::string, std::uint32_t>;

// Checks the patch that write_patch wrote at `written`, which is to become `out` beside the
// old content: the old content with the patch mounted as the client mounts it must resolve every
// key that the new content serves to the new content's bytes and fields, the compressed bit
// aside, and the fallback mark aside for the keys of `mark_not_kept`. The patch must hold only
// keys that the old and new content resolve differently, as write_patch's comparison found
// them with their data: when the patch mounts among the old archives as they were, the data are
// read only for the keys that it serves, and every key it holds must be one of them. Fails
// with "the patch {out} failed its check" and the first key that does not resolve so, or with
// the failure to open, mount or read it.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
check_patch(const MountedContent& old_content, std::span<const MountedArchive> new_archives,
            const std::filesystem::path& written, const std::filesystem::path& out,
            const std::set<PatchKey>& mark_not_kept);

} // namespace quellmar::toolkit
