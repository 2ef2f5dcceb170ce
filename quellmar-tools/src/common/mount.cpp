// SPDX-License-Identifier: MIT
#include "common/mount.hpp"

#include "quellmar/content/mount.hpp"
#include "quellmar/platform/logging.hpp"

namespace quellmar::tools {

// Both mounts below install this as on_skipped, so that a skipped archive leaves a log record
// instead of passing unnoticed.
void log_skipped_archive(std::string_view warning) {
    platform::logging::write(content::kRepositoryLogTarget, platform::logging::Level::Warn,
                             warning);
}

tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path, const content::MountOptions& options) {
    // The caller's options are const, so the default report goes into a copy; a report that the
    // caller did set is kept.
    content::MountOptions told = options;
    if (!told.on_skipped)
        told.on_skipped = log_skipped_archive;
    return content::mount_repository(path, told);
}

tl::expected<content::MountedContent, platform::ErrorChain>
mount_content(const std::filesystem::path& path, dat::ReadAhead read_ahead,
              std::size_t archives_open_elsewhere) {
    // require_archives makes a directory without archives an error. Callers cannot pass a report
    // of their own here.
    return content::mount(path, {.read_ahead = read_ahead,
                                 .archives_open_elsewhere = archives_open_elsewhere,
                                 .require_archives = true,
                                 .on_skipped = log_skipped_archive});
}

} // namespace quellmar::tools
