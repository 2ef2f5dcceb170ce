// SPDX-License-Identifier: MIT
#include "quellmar/platform/scratch_file.hpp"

#include "positioned_read.hpp"
#include "quellmar/platform/write_all.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quellmar::platform {

namespace {

// Where the file system cannot make a file without a name, one with a random name that is
// removed at once.
tl::expected<UniqueFd, IoError> create_named_and_remove(const std::filesystem::path& folder) {
    // mkostemp() writes the chosen name over the six X's in place, so the path sits in a mutable
    // string, which unlink() then reads.
    std::string name = (folder / ".scratch.XXXXXX").string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        return tl::unexpected(IoError::from_errno(errno));
    // An open descriptor keeps an unlinked file's data alive; the space is freed once the last
    // descriptor closes.
    if (::unlink(name.c_str()) != 0)
        return tl::unexpected(IoError::from_errno(errno));
    return fd;
}

} // namespace

tl::expected<ScratchFile, IoError> ScratchFile::create_in(const std::filesystem::path& folder) {
    // open() fails with ENOENT on an empty path, so an empty folder stands for the current
    // directory.
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    int fd;
    do {
        // O_TMPFILE takes the folder itself as its path. O_RDWR is needed because append() and
        // read_exact_at() share this one descriptor.
        fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return ScratchFile(UniqueFd(fd));
    // Kernels and file systems without O_TMPFILE answer one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return tl::unexpected(IoError::from_errno(errno));
    auto named = create_named_and_remove(where);
    if (!named)
        return tl::unexpected(named.error());
    return ScratchFile(std::move(*named));
}

// Views the bytes as characters without copying them. size_ grows only after the whole write has
// succeeded; a failure leaves it as it was.
tl::expected<void, IoError> ScratchFile::append(std::span<const std::uint8_t> bytes) {
    auto written = write_all(
        fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written)
        return written;
    size_ += bytes.size();
    return {};
}

tl::expected<void, IoError> ScratchFile::read_exact_at(std::span<std::uint8_t> buffer,
                                                       std::uint64_t offset) const {
    // The qualifier is required: inside this member the plain name would find the member itself,
    // not the free function.
    return platform::read_exact_at(fd_.get(), buffer, offset);
}

} // namespace quellmar::platform
