// SPDX-License-Identifier: MIT
#include "quellmar/platform/file.hpp"

#include "positioned_read.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quellmar::platform {

FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .modified_seconds = status.st_mtim.tv_sec,
                        .modified_nanoseconds = status.st_mtim.tv_nsec};
}

namespace {

// Neither a regular file nor a directory: a FIFO, socket or device, whose reads may wait
// forever or never end.
bool is_special_file(mode_t mode) {
    return !S_ISREG(mode) && !S_ISDIR(mode);
}

// A socket cannot be opened at all (ENXIO, as for a device without a driver); say what it is
// rather than pass on the confusing "No such device or address".
IoError open_failure(const char* path, int code) {
    struct stat status {};
    if (code == ENXIO && ::stat(path, &status) == 0 && is_special_file(status.st_mode))
        return IoError::not_regular_file();
    return IoError::from_errno(code);
}

} // namespace

tl::expected<File, IoError> File::open_read_only(const std::filesystem::path& path) {
    return open_read_only_at(path.c_str());
}

tl::expected<File, IoError> File::open_read_only(const std::string& path) {
    return open_read_only_at(path.c_str());
}

tl::expected<File, IoError> File::open_read_only_at(const char* path) {
    // O_NONBLOCK lets a FIFO open without a writer, so that the check below can refuse it;
    // reads from a regular file ignore the flag, so it stays set. O_NOCTTY keeps a terminal
    // from becoming the controlling terminal of the process.
    UniqueFd fd;
    do {
        fd.reset(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    } while (!fd && errno == EINTR);
    if (!fd)
        return tl::unexpected(open_failure(path, errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return tl::unexpected(IoError::from_errno(errno));
    File file(std::move(fd), FileIdentity::of(status));
    if (is_special_file(status.st_mode))
        return tl::unexpected(IoError::not_regular_file());
    return file;
}

tl::expected<std::size_t, IoError> File::read_at(std::span<std::uint8_t> buffer,
                                                 std::uint64_t offset) const {
    return platform::read_at(fd_.get(), buffer, offset);
}

tl::expected<void, IoError> File::read_exact_at(std::span<std::uint8_t> buffer,
                                                std::uint64_t offset) const {
    return platform::read_exact_at(fd_.get(), buffer, offset);
}

tl::expected<ByteBuffer, ReadWholeError> File::read_whole(std::uint64_t limit) const {
    // How much room the bytes get when the file turns out to hold more than its status said,
    // at least.
    constexpr std::size_t kGrowthStep = std::size_t{64} << 10;
    const auto failed = [](const IoError& error) {
        return tl::unexpected(ReadWholeError{.io = error});
    };
    if (length() > limit)
        return tl::unexpected(ReadWholeError{});
    auto buffer = ByteBuffer::try_uninitialized(length());
    if (!buffer)
        return failed(IoError::out_of_memory());
    std::size_t filled = 0;
    for (;;) {
        auto read = read_at(buffer->span().subspan(filled), filled);
        if (!read)
            return failed(read.error());
        filled += *read;
        if (filled < buffer->size())
            break;
        // Full: one byte more tells whether the file ends here, without a larger buffer.
        std::uint8_t next = 0;
        auto more = read_at(std::span(&next, 1), filled);
        if (!more)
            return failed(more.error());
        if (*more == 0)
            break;
        if (filled >= limit)
            return tl::unexpected(ReadWholeError{});
        const std::size_t room = static_cast<std::size_t>(
            std::min<std::uint64_t>(limit, std::max(kGrowthStep, buffer->size() * 2)));
        auto larger = ByteBuffer::try_uninitialized(room);
        if (!larger)
            return failed(IoError::out_of_memory());
        std::copy_n(buffer->data(), filled, larger->data());
        larger->data()[filled++] = next;
        buffer = std::move(larger);
    }
    buffer->truncate(filled);
    return std::move(*buffer);
}

bool File::read_exact_at_if_cached(std::span<std::uint8_t> buffer,
                                   std::uint64_t offset) const noexcept {
    if (buffer.empty())
        return true;
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    iovec vector{buffer.data(), buffer.size()};
    ssize_t got;
    do {
        // RWF_NOWAIT: the read fails with EAGAIN, or comes back short, instead of waiting for
        // the device. Filesystems without it answer EOPNOTSUPP; the caller then reads plainly.
        got = ::preadv2(fd_.get(), &vector, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    return got >= 0 && static_cast<std::size_t>(got) == buffer.size();
}

void File::will_need(std::uint64_t offset, std::uint64_t length) const noexcept {
    if (length == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
        length > static_cast<std::uint64_t>(INT64_MAX))
        return;
    // A hint: whatever it answers, the reads that follow are the same.
    static_cast<void>(::posix_fadvise(fd_.get(), static_cast<off_t>(offset),
                                      static_cast<off_t>(length), POSIX_FADV_WILLNEED));
}

tl::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> buffer,
                                           std::uint64_t offset) {
    std::size_t read = 0;
    while (read < buffer.size()) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX))
            return tl::unexpected(IoError::from_errno(EINVAL));
        const ssize_t got =
            ::pread(fd, buffer.data() + read, buffer.size() - read, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(IoError::from_errno(errno));
        }
        if (got == 0)
            break;
        read += static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return read;
}

tl::expected<void, IoError> read_exact_at(int fd, std::span<std::uint8_t> buffer,
                                          std::uint64_t offset) {
    auto read = read_at(fd, buffer, offset);
    if (!read)
        return tl::unexpected(read.error());
    if (*read < buffer.size())
        return tl::unexpected(IoError::unexpected_eof());
    return {};
}

} // namespace quellmar::platform
