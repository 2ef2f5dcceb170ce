// SPDX-License-Identifier: MIT
#include "quellmar/content/mounted_archive.hpp"

#include "quellmar/platform/path_component.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::content {

std::string_view archive_file_name(std::string_view path) {
    // The whole path stands in when it has no final component, so a caller gets some text to show.
    // The result is a view and must not outlive the bytes behind `path`.
    return platform::last_path_component(path).value_or(path);
}

std::string_view MountedArchive::name() const {
    return archive_file_name(path);
}

std::vector<platform::RunInput> mounted_archive_inputs(std::span<const MountedArchive> archives) {
    std::vector<platform::RunInput> inputs;
    inputs.reserve(archives.size());
    for (const MountedArchive& archive : archives)
        inputs.push_back({.path = archive.path,
                          .called = fmt::format("the mounted archive {}",
                                                platform::display_path(archive.path))});
    return inputs;
}

std::vector<dat::ResourceSourceHandle> MountedContent::sources() const {
    std::vector<dat::ResourceSourceHandle> sources;
    sources.reserve(archives.size());
    // Handles are copied in the order of `archives`, so position i here is archive i there, and
    // `archives` itself keeps its readers.
    for (const MountedArchive& archive : archives)
        sources.push_back(archive.reader);
    return sources;
}

} // namespace quellmar::content
