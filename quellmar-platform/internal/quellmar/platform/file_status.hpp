// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/file.hpp"

#include <filesystem>
#include <optional>

namespace quellmar::platform {

// Status queries that follow symbolic links; a path that cannot be examined counts as
// neither existing nor being a directory.
bool is_directory(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

// The identity of the file that `path` leads to, through every symbolic link (a
// /proc/self/fd/N link too), or of the file that a descriptor is open on; none when it cannot
// be examined.
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& path);
[[nodiscard]] std::optional<FileIdentity> identity_of_descriptor(int fd);
// The identity of the entry `name` of the folder open on `folder`, itself when it is a symbolic
// link; none when it cannot be examined (errno says why).
[[nodiscard]] std::optional<FileIdentity> identity_in_folder(int folder, const char* name);

// The one rule of what "the same file" is: the same device and inode, however it was reached
// (a path, a symbolic or hard link, /proc/self/fd/N, an open descriptor), whatever its size
// and times.
[[nodiscard]] inline bool is_same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.node() == b.node();
}

// Whether both paths lead to one existing file.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace quellmar::platform
