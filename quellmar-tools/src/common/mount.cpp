// SPDX-License-Identifier: MIT
#include "common/mount.hpp"

#include "quellmar/content/mount.hpp"

namespace quellmar::tools {

tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path, const content::MountOptions& options) {
    return content::mount_repository(path, options);
}

tl::expected<content::MountedContent, platform::ErrorChain>
mount_content(const std::filesystem::path& path, dat::ReadAhead read_ahead,
              std::size_t archives_open_elsewhere) {
    return content::mount(path, {.read_ahead = read_ahead,
                                 .archives_open_elsewhere = archives_open_elsewhere,
                                 .require_archives = true});
}

} // namespace quellmar::tools
