// SPDX-License-Identifier: MIT
#include "quellmar/platform/file_status.hpp"

#include <sys/stat.h>

namespace quellmar::platform {

bool is_directory(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

} // namespace quellmar::platform
