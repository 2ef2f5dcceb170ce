#pragma once

#include "quellmar/content/repository.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <filesystem>
#include <tl/expected.hpp>

namespace quellmar::tools {

// Mounts `path` as posecat does: a directory (symbolic links followed) with from_qra_dir,
// anything else with from_qra_path, the failure preceded by "failed to open QRA directory {}"
// or "failed to open QRA path {}".
[[nodiscard]] tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path);

} // namespace quellmar::tools
