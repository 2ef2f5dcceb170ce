// SPDX-License-Identifier: MIT
#include "quellmar/platform/file_status.hpp"

#include "quellmar/platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quellmar::platform {

// Answers questions about paths and descriptors through status queries, turning a failed query
// into false or an empty optional, so a missing file and one in an unsearchable folder look alike
// to the caller. Queries by path follow symbolic links, while the lookup inside an open folder
// describes the link itself.
bool is_directory(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::filesystem::path& path) {
    struct stat status {};
    // A dangling link counts as absent, because stat looks at its target.
    return ::stat(path.c_str(), &status) == 0;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

std::optional<FileIdentity> identity_of_descriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

std::optional<FileIdentity> identity_in_folder(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto first = identity_of(a);
    const auto second = identity_of(b);
    // Two paths that both fail to resolve are not the same file.
    return first && second && is_same_file(*first, *second);
}

} // namespace quellmar::platform
