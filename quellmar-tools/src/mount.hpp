#pragma once

#include "quellmar/content/repository.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <filesystem>
#include <tl/expected.hpp>

namespace quellmar::tools {

// Mounts `path` as posecat does: a directory (symbolic links followed) with from_qra_dir,
// anything else with from_qra_path, the failure preceded by "failed to open QRA directory {}"
// or "failed to open QRA path {}". `read_ahead`: what the caller will read next (the keys it
// looks up, or whole indexes), read ahead while the archives are being opened.
[[nodiscard]] tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path, dat::ReadAhead read_ahead = {});

} // namespace quellmar::tools
