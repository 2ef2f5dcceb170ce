// SPDX-License-Identifier: MIT
#pragma once

#include <dirent.h>
#include <filesystem>
#include <memory>

namespace quellmar::platform {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// A directory stream from opendir(), closed when dropped; empty when it could not be opened
// (errno says why). readdir() is the caller's: it is the one walk that reports want of memory
// and every entry as the system gives it.
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

[[nodiscard]] inline OpenDirectory open_directory(const std::filesystem::path& path) {
    return OpenDirectory(::opendir(path.c_str()));
}

} // namespace quellmar::platform
