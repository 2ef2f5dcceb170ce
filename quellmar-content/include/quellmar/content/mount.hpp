// SPDX-License-Identifier: MIT
#pragma once

// Mounting a PATH: where a program that reads the content starts.

#include "quellmar/content/repository.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <filesystem>
#include <tl/expected.hpp>

// Mounting a PATH as posecat and qra do, for a program that links the libraries.
namespace quellmar::content {

// Mounts `path` by the tools' rules: a directory (symbolic links followed) as its archives,
// those entries whose extension is exactly "qra" (mount_qra_dir), and anything else as one
// archive, found without its extension too: content/portal mounts content/portal.qra
// (mount_qra_path). The failure is preceded by "failed to open QRA directory {path}" or
// "failed to open QRA path {path}". `options.require_archives` also refuses a directory that
// holds no archive, or none that could be mounted.
[[nodiscard]] tl::expected<MountedContent, platform::ErrorChain>
mount(const std::filesystem::path& path, const MountOptions& options = {});

// The same mount as a repository, for a program that reads keys and has no use for each
// archive's path.
[[nodiscard]] tl::expected<ContentRepository, platform::ErrorChain>
mount_repository(const std::filesystem::path& path, const MountOptions& options = {});

} // namespace quellmar::content
