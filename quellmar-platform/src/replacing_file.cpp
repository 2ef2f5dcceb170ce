// SPDX-License-Identifier: MIT
#include "quellmar/platform/replacing_file.hpp"

#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/write_all.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellmar::platform {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel itself follows before it answers ELOOP.
constexpr int kMaxLinksFollowed = 40;
// Room for the temporary name's prefix and suffix within a 255-byte file name.
constexpr std::size_t kMaxNameKept = 200;
constexpr int kMaxNameAttempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The bytes already go where a descriptor of the process points (`-o /dev/stdout` with the
// output redirected to a file): whoever opened it chose how they land, appending perhaps, so
// they are written through it rather than into a new file.
bool is_a_standard_stream(const struct stat& status) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && same_file(stream, status))
            return true;
    }
    return false;
}

// The path a chain of symbolic links ends at, even when the last one leads nowhere yet: that
// file is the one to replace, so that the links stay links.
tl::expected<fs::path, IoError> follow_links(fs::path path) {
    for (int followed = 0; followed <= kMaxLinksFollowed; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
            return tl::unexpected(IoError::from_errno(errno));
        link.resize(static_cast<std::size_t>(length));
        path = path.parent_path() / link;
    }
    return tl::unexpected(IoError::from_errno(ELOOP));
}

std::string random_suffix() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Only a name that no other writer is likely to pick; O_EXCL keeps it from clashing.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15;
        bits = (static_cast<std::uint64_t>(now.tv_nsec) * kMix) ^
               static_cast<std::uint64_t>(::getpid());
    }
    std::string suffix;
    for (int i = 0; i < 6; ++i, bits /= kLetters.size())
        suffix += kLetters[bits % kLetters.size()];
    return suffix;
}

// A new file in the target's folder, named after it and hidden, with the mode open() gives.
tl::expected<int, IoError> create_temporary(const fs::path& target, fs::path& temporary) {
    const std::string name = target.filename().string().substr(0, kMaxNameKept);
    const std::string folder = target.has_parent_path() ? target.parent_path().native() + "/" : "";
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        // Built anew and moved in: libstdc++'s replace_filename leaves the path broken when an
        // allocation inside it fails.
        fs::path candidate(folder + "." + name + "." + random_suffix() + ".tmp");
        temporary = std::move(candidate);
        int fd;
        do {
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return tl::unexpected(IoError::from_errno(errno));
    }
    return tl::unexpected(IoError::from_errno(EEXIST));
}

} // namespace

tl::expected<ReplacingFile, IoError> ReplacingFile::open(const fs::path& target) {
    return out_of_memory_as_error(
        [&]() -> tl::expected<ReplacingFile, IoError> {
            struct stat status {};
            const bool exists = ::stat(target.c_str(), &status) == 0;
            if (!exists && errno != ENOENT)
                return tl::unexpected(IoError::from_errno(errno));
            if (exists && (!S_ISREG(status.st_mode) || is_a_standard_stream(status))) {
                int fd;
                do {
                    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                } while (fd < 0 && errno == EINTR);
                if (fd < 0)
                    return tl::unexpected(IoError::from_errno(errno));
                return ReplacingFile(fd, {}, target);
            }
            // Renaming needs only the folder's permission; a file we may not write stays
            // refused, as writing it in place would be.
            if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
                return tl::unexpected(IoError::from_errno(errno));
            auto replaced = follow_links(target);
            if (!replaced)
                return tl::unexpected(replaced.error());
            fs::path temporary;
            const auto fd = create_temporary(*replaced, temporary);
            if (!fd)
                return tl::unexpected(fd.error());
            // Owned from here on, so that any failure below removes the temporary file.
            ReplacingFile file(*fd, std::move(temporary), std::move(*replaced));
            if (exists && ::fchmod(*fd, status.st_mode & 07777) != 0)
                return tl::unexpected(IoError::from_errno(errno));
            return file;
        },
        [] { return IoError::out_of_memory(); });
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(other.fd_), temporary_(std::move(other.temporary_)), target_(std::move(other.target_)) {
    other.fd_ = -1;
    other.temporary_.clear();
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
    if (this != &other) {
        abandon();
        fd_ = other.fd_;
        temporary_ = std::move(other.temporary_);
        target_ = std::move(other.target_);
        other.fd_ = -1;
        other.temporary_.clear();
    }
    return *this;
}

ReplacingFile::~ReplacingFile() {
    abandon();
}

void ReplacingFile::abandon() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
}

tl::expected<void, IoError> ReplacingFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0)
        return tl::unexpected(IoError::from_errno(EBADF));
    return write_all(fd_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

tl::expected<void, IoError> ReplacingFile::write_at(std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) {
    if (fd_ < 0)
        return tl::unexpected(IoError::from_errno(EBADF));
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return tl::unexpected(IoError::from_errno(errno));
        if (written == 0)
            return tl::unexpected(IoError::from_errno(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

tl::expected<void, IoError> ReplacingFile::commit() {
    if (fd_ < 0)
        return tl::unexpected(IoError::from_errno(EBADF));
    if (temporary_.empty()) {
        // Written in place: a FIFO or a device has nothing to flush and nothing to rename.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            return tl::unexpected(IoError::from_errno(errno));
        return {};
    }
    // On the device before the rename, so that a crash cannot leave the target empty.
    if (::fsync(fd_) != 0) {
        const IoError failure = IoError::from_errno(errno);
        abandon();
        return tl::unexpected(failure);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const IoError failure = IoError::from_errno(errno);
        abandon();
        return tl::unexpected(failure);
    }
    temporary_.clear();
    return {};
}

} // namespace quellmar::platform
