#include "quellmar/platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellmar::platform {

tl::expected<File, IoError> File::open_read_only(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return tl::unexpected(IoError::from_errno(errno));
    return File(fd);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0)
        ::close(fd_);
}

tl::expected<std::uint64_t, IoError> File::length() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0)
        return tl::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(status.st_size);
}

tl::expected<void, IoError> File::read_exact_at(std::span<std::uint8_t> buffer,
                                                std::uint64_t offset) const {
    while (!buffer.empty()) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX))
            return tl::unexpected(IoError::from_errno(EINVAL));
        const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(IoError::from_errno(errno));
        }
        if (got == 0)
            return tl::unexpected(IoError::unexpected_eof());
        const auto n = static_cast<std::size_t>(got);
        buffer = buffer.subspan(n);
        offset += n;
    }
    return {};
}

} // namespace quellmar::platform
