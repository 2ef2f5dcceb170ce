// SPDX-License-Identifier: MIT
#include "quellmar/content/mount.hpp"

#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::content {

namespace {

// The mount of `path` by `mount_dir` when it is a directory and `mount_path` otherwise, its
// failure preceded by the words that both tools use.
template <typename MountDir, typename MountPath>
auto mount_by_kind(const std::filesystem::path& path, MountDir mount_dir, MountPath mount_path) {
    // The kind is asked once and kept, so the opener that runs and the words of its failure agree
    // even if the path changes in between. Whatever is not reported as a directory goes to
    // `mount_path`.
    const bool directory = platform::is_directory(path);
    // Both callables must return the same expected type, since the two arms of the conditional
    // share one result.
    auto mounted = directory ? mount_dir() : mount_path();
    if (!mounted) {
        const std::string shown = platform::display_path(path);
        // The return type is deduced, so this return has to spell out the type of `mounted`; a
        // bare `tl::unexpected` would conflict with the return below.
        return decltype(mounted)(tl::unexpected(
            std::move(mounted.error())
                .context(directory ? fmt::format("failed to open QRA directory {}", shown)
                                   : fmt::format("failed to open QRA path {}", shown))));
    }
    return mounted;
}

} // namespace

tl::expected<MountedContent, platform::ErrorChain> mount(const std::filesystem::path& path,
                                                         const MountOptions& options) {
    return mount_by_kind(
        path, [&] { return mount_qra_dir(path, options); },
        [&] { return mount_qra_path(path, options); });
}

tl::expected<ContentRepository, platform::ErrorChain>
mount_repository(const std::filesystem::path& path, const MountOptions& options) {
    return mount_by_kind(
        path, [&] { return ContentRepository::from_qra_dir(path, options); },
        [&] { return ContentRepository::from_qra_path(path, options); });
}

} // namespace quellmar::content
