// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::content {

class ContentRepository;

// One mounted archive: its path as mounted and its opened reader.
struct MountedArchive {
    std::string path;
    std::shared_ptr<const dat::QraReader> reader;

    // The last component of the path, e.g. content_0003.qra.
    [[nodiscard]] std::string_view name() const;
};

// The last component of an archive's path, e.g. content_0003.qra: the name by which the mount
// order ranks archives and the tools show them.
[[nodiscard]] std::string_view archive_file_name(std::string_view path);

// The repository's archives in mount order (the order of `sources`), with their paths.
[[nodiscard]] std::vector<MountedArchive> mounted_archives(const ContentRepository& repository);

} // namespace quellmar::content
