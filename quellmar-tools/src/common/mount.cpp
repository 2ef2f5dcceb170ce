// SPDX-License-Identifier: MIT
#include "common/mount.hpp"

#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::tools {

tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path, const content::MountOptions& options) {
    if (platform::is_directory(path)) {
        auto repository = content::ContentRepository::from_qra_dir(path, options);
        if (!repository)
            return tl::unexpected(std::move(repository.error())
                                      .context(fmt::format("failed to open QRA directory {}",
                                                           platform::display_path(path))));
        return repository;
    }
    auto repository = content::ContentRepository::from_qra_path(path, options);
    if (!repository)
        return tl::unexpected(
            std::move(repository.error())
                .context(fmt::format("failed to open QRA path {}", platform::display_path(path))));
    return repository;
}

tl::expected<content::ContentRepository, platform::ErrorChain>
mount_content(const std::filesystem::path& path, dat::ReadAhead read_ahead,
              std::size_t archives_open_elsewhere) {
    return mount(path, {.read_ahead = read_ahead,
                        .archives_open_elsewhere = archives_open_elsewhere,
                        .require_archives = true});
}

} // namespace quellmar::tools
