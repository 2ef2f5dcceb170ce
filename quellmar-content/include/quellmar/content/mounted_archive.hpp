// SPDX-License-Identifier: MIT
#pragma once

// One mounted archive: for a program that hands mounted archives to a listing or an operation.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/resource_source.hpp"
#include "quellmar/platform/output_file.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::content {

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

// The archives as inputs of a run that writes a file, which none of them may be: "refusing to
// write {target}: it is the mounted archive {path}".
[[nodiscard]] std::vector<platform::RunInput>
mounted_archive_inputs(std::span<const MountedArchive> archives);

// What one path mounts, for a tool that needs each archive's path and reader: the display
// form of the path and the archives in mount order, as ContentRepository mounts them.
struct MountedContent {
    std::string mounted_from; // as ContentRepository::mounted_from
    std::vector<MountedArchive> archives;
    // The directory whose archives these are: the directory mounted, or the one that holds
    // the one archive mounted ("." for an archive named without a directory).
    std::string directory{};
    bool directory_mounted = false; // the path mounted was that directory

    // The archives' readers as resource sources, in mount order, for a layered resolver.
    [[nodiscard]] std::vector<dat::ResourceSourceHandle> sources() const;
};

} // namespace quellmar::content
