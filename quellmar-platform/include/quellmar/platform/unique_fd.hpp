// SPDX-License-Identifier: MIT
#pragma once

// The owner of an open file descriptor: for a program that holds a descriptor it opened itself
// beside the library's files, and for the library's own files, which hold theirs in one.

#include <cerrno>
#include <unistd.h>
#include <utility>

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

} // namespace quellmar::platform
