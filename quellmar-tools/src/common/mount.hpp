// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/repository.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::tools {

// Writes what a mount skips as the warning record of quellmar_content::repository that it
// always was: the tools' content::SkippedArchiveReport.
void log_skipped_archive(std::string_view warning);

// Mounts `path` as posecat does, by content::mount_repository (quellmar/content/mount.hpp).
// `options.read_ahead`: what the caller will read next (the
// keys it looks up, or whole indexes), read ahead while the archives are being opened.
[[nodiscard]] tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path, const content::MountOptions& options = {});

// The same for qra, by content::mount, with each archive's path, whose verbs also refuse a
// directory that holds no archive: a check of nothing must not pass. `archives_open_elsewhere`: the
// archives of other paths that the run keeps open at the same time.
[[nodiscard]] tl::expected<content::MountedContent, platform::ErrorChain>
mount_content(const std::filesystem::path& path, dat::ReadAhead read_ahead,
              std::size_t archives_open_elsewhere = 0);

} // namespace quellmar::tools
