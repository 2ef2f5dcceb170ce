// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace quellmar::platform {

// Status queries that follow symbolic links; a path that cannot be examined counts as
// neither existing nor being a directory.
bool is_directory(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

} // namespace quellmar::platform
