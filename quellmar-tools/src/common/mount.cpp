// SPDX-License-Identifier: MIT
#include "common/mount.hpp"

#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::tools {

namespace {

// The mount of `path` by `mount_dir` when it is a directory and `mount_path` otherwise, its
// failure preceded by the words that both tools use.
template <typename MountDir, typename MountPath>
auto mount_by_kind(const std::filesystem::path& path, MountDir mount_dir, MountPath mount_path) {
    const bool directory = platform::is_directory(path);
    auto mounted = directory ? mount_dir() : mount_path();
    if (!mounted) {
        const std::string shown = platform::display_path(path);
        return decltype(mounted)(tl::unexpected(
            std::move(mounted.error())
                .context(directory ? fmt::format("failed to open QRA directory {}", shown)
                                   : fmt::format("failed to open QRA path {}", shown))));
    }
    return mounted;
}

} // namespace

tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path, const content::MountOptions& options) {
    return mount_by_kind(
        path, [&] { return content::ContentRepository::from_qra_dir(path, options); },
        [&] { return content::ContentRepository::from_qra_path(path, options); });
}

tl::expected<content::MountedContent, platform::ErrorChain>
mount_content(const std::filesystem::path& path, dat::ReadAhead read_ahead,
              std::size_t archives_open_elsewhere) {
    const content::MountOptions options{.read_ahead = read_ahead,
                                        .archives_open_elsewhere = archives_open_elsewhere,
                                        .require_archives = true};
    return mount_by_kind(
        path, [&] { return content::mount_qra_dir(path, options); },
        [&] { return content::mount_qra_path(path, options); });
}

} // namespace quellmar::tools
