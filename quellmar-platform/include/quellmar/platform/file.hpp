#pragma once

#include "quellmar/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::platform {

// A file opened read-only. It owns its descriptor and closes it when destroyed. Reads are
// positioned and never touch a shared file position.
class File {
public:
    // Opening never waits: a FIFO without a writer or a slow device cannot stall it. Anything
    // that is neither a regular file nor a directory is refused with
    // IoError::not_regular_file(); a directory opens and fails at its first read (EISDIR).
    [[nodiscard]] static tl::expected<File, IoError>
    open_read_only(const std::filesystem::path& path);

    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // The length from the file's status.
    [[nodiscard]] tl::expected<std::uint64_t, IoError> length() const;
    // Fills the whole buffer with the bytes at `offset`, retrying interrupted and short reads;
    // a read of zero bytes is the early-end error. A zero-length request does nothing.
    [[nodiscard]] tl::expected<void, IoError> read_exact_at(std::span<std::uint8_t> buffer,
                                                            std::uint64_t offset) const;

private:
    explicit File(int fd) : fd_(fd) {}

    int fd_ = -1;
};

} // namespace quellmar::platform
