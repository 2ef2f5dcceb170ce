// SPDX-License-Identifier: MIT
#include "quellmar/content/mounted_archive.hpp"

#include "quellmar/content/repository.hpp"
#include "quellmar/platform/path_component.hpp"

namespace quellmar::content {

std::string_view archive_file_name(std::string_view path) {
    return platform::last_path_component(path).value_or(path);
}

std::string_view MountedArchive::name() const {
    return archive_file_name(path);
}

std::vector<MountedArchive> mounted_archives(const ContentRepository& repository) {
    std::vector<MountedArchive> archives;
    archives.reserve(repository.sources.size());
    for (std::size_t i = 0; i < repository.sources.size(); ++i) {
        // Every source that the repository mounts is an archive reader.
        auto reader = std::dynamic_pointer_cast<const dat::QraReader>(repository.sources[i]);
        if (reader)
            archives.push_back(
                {i < repository.source_paths.size() ? repository.source_paths[i] : std::string(),
                 std::move(reader)});
    }
    return archives;
}

} // namespace quellmar::content
