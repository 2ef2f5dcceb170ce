// SPDX-License-Identifier: MIT
#include "quellmar/test_support/non_regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace quellmar::test_support {

namespace {

// Binding is what creates the file. It stays on disk after the descriptor is closed, but nothing
// listens on it.
void make_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, to leave room for the closing zero, which the zeroed address
    // supplies because the copy below leaves it out.
    if (path.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved first, because close may overwrite errno.
    const int bind_errno = errno;
    ::close(fd);
    if (bound != 0)
        throw std::system_error(bind_errno, std::generic_category(), "bind");
}

} // namespace

void make_special_file(const std::filesystem::path& path, SpecialFile kind) {
    switch (kind) {
    case SpecialFile::fifo:
        // The process's umask can still clear bits of this mode.
        if (::mkfifo(path.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        return;
    case SpecialFile::socket:
        make_socket(path);
        return;
    case SpecialFile::character_device:
        // Making a device node needs privileges, so a link stands in: open and stat follow it to
        // the device, while lstat sees the link.
        std::filesystem::create_symlink("/dev/null", path);
        return;
    }
}

std::string_view special_file_name(SpecialFile kind) {
    switch (kind) {
    case SpecialFile::fifo:
        return "fifo";
    case SpecialFile::socket:
        return "socket";
    case SpecialFile::character_device:
        return "character_device";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown";
}

} // namespace quellmar::test_support
