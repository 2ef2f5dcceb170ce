// SPDX-License-Identifier: MIT
#pragma once

// Files and descriptors: the owner of a descriptor, a file's identity and status, and a file
// opened for reading; for a program that holds descriptors beside the library's files or must
// tell whether an output would replace one of its inputs (OutputFile's inputs).

#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <unistd.h>
#include <utility>

struct stat;

namespace quellmar::platform {

// The one owner of an open file descriptor: it closes the descriptor when dropped or reset,
// moves and is never copied.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    // The descriptor, -1 when none is held.
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor now: 0, or the errno value of a close that failed.
    [[nodiscard]] int close() noexcept {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// What tells a file apart from another one at the same path, and from itself after a change:
// its device and inode, its size and its modification time, as one status query gives them.
// What makes a file the same file however it is reached: its device and inode. Ordered, so
// that a set or a map can be kept by it.
struct FileNode {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend auto operator<=>(const FileNode&, const FileNode&) = default;
};

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;

    [[nodiscard]] FileNode node() const { return {device, inode}; }
    // The identity that a status query gave.
    [[nodiscard]] static FileIdentity of(const struct stat& status);

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Why File::read_whole failed: a read or the memory for the bytes (io), or a file that holds
// more than the limit (no io).
struct ReadWholeError {
    std::optional<IoError> io;
};

// A file opened read-only. It owns its descriptor and closes it when destroyed. Reads are
// positioned and never touch a shared file position.
class File {
public:
    // Opening never waits: a FIFO without a writer or a slow device cannot stall it. Anything
    // that is neither a regular file nor a directory is refused with
    // IoError::not_regular_file(); a directory opens and fails at its first read (EISDIR).
    [[nodiscard]] static tl::expected<File, IoError>
    open_read_only(const std::filesystem::path& path);
    // The same for a path held as a string, which it does not parse into components: a mount
    // opens tens of thousands of files.
    [[nodiscard]] static tl::expected<File, IoError> open_read_only(const std::string& path);

    File(File&&) noexcept = default;
    File& operator=(File&&) noexcept = default;

    // The length from the status that opening took: opening an archive costs one status query,
    // not two.
    [[nodiscard]] std::uint64_t length() const { return identity_.size; }
    // The identity from the same status: a file reopened by its path is the file opened
    // before only when the two are equal.
    [[nodiscard]] const FileIdentity& identity() const { return identity_; }
    // Fills the whole buffer with the bytes at `offset`, retrying interrupted and short reads;
    // a read of zero bytes is the early-end error. A zero-length request does nothing.
    [[nodiscard]] tl::expected<void, IoError> read_exact_at(std::span<std::uint8_t> buffer,
                                                            std::uint64_t offset) const;
    // Reads the bytes at `offset` into the buffer until it is full or the file ends, retrying
    // interrupted and short reads; how many it read, fewer than asked only at the end.
    [[nodiscard]] tl::expected<std::size_t, IoError> read_at(std::span<std::uint8_t> buffer,
                                                             std::uint64_t offset) const;
    // Every byte that the file holds, read until it ends, retrying interrupted and short reads:
    // the length in its status is where reading starts, not a limit, since some files
    // (procfs's) say 0 and hold data, and a file may grow or shrink while it is read. A file of
    // more than `limit` bytes fails without its bytes being held.
    [[nodiscard]] tl::expected<ByteBuffer, ReadWholeError> read_whole(std::uint64_t limit) const;
    // Fills the whole buffer only if the bytes are already in memory (the page cache): one
    // read that never waits for the device. False when any of them is not, and on any failure,
    // which read_exact_at then reports.
    [[nodiscard]] bool read_exact_at_if_cached(std::span<std::uint8_t> buffer,
                                               std::uint64_t offset) const noexcept;
    // Asks the kernel to start reading `length` bytes at `offset` into memory and returns
    // without waiting, so that reads of many files overlap on one thread. Only a hint: it
    // never fails and never changes what a read returns.
    void will_need(std::uint64_t offset, std::uint64_t length) const noexcept;

private:
    friend class OutputFile; // copies bytes from a File kernel-side
    File(UniqueFd fd, const FileIdentity& identity) : fd_(std::move(fd)), identity_(identity) {}
    [[nodiscard]] static tl::expected<File, IoError> open_read_only_at(const char* path);

    UniqueFd fd_;
    FileIdentity identity_;
};

} // namespace quellmar::platform
