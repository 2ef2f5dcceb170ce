// SPDX-License-Identifier: MIT
#include "quellmar/content/mounted_archive.hpp"

#include "quellmar/platform/path_component.hpp"

namespace quellmar::content {

std::string_view archive_file_name(std::string_view path) {
    // Falls back to the full path when there is no final component; the view borrows the bytes of
    // `path`.
    return platform::last_path_component(path).value_or(path);
}

std::string_view MountedArchive::name() const {
    return archive_file_name(path);
}

std::vector<dat::ResourceSourceHandle> MountedContent::sources() const {
    std::vector<dat::ResourceSourceHandle> sources;
    sources.reserve(archives.size());
    // The order of `archives` is kept, and each handle is copied, so this can be called again with
    // the same result.
    for (const MountedArchive& archive : archives)
        sources.push_back(archive.reader);
    return sources;
}

} // namespace quellmar::content
