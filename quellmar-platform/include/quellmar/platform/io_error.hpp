// SPDX-License-Identifier: MIT
#pragma once

// The I/O failure that the readers and writers report: for a program that tells a missing file from
// a damaged one, or shows the system's reason.

#include <cerrno>
#include <string>

namespace quellmar::platform {

// An I/O failure as the operating system or a reader reports it. Its text is what users see,
// e.g. "No such file or directory (os error 2)" or "failed to fill whole buffer".
class IoError {
public:
    enum class Kind {
        Os,             // an errno value from a system call
        UnexpectedEof,  // the data ended before a value or buffer was complete
        InvalidSeek,    // a position step would overflow
        NotRegularFile, // a FIFO, socket or device where a file was expected
        FileChanged,    // a file reopened by its path is no longer the file opened before
    };

    [[nodiscard]] static IoError from_errno(int code) { return IoError(Kind::Os, code); }
    [[nodiscard]] static IoError unexpected_eof() { return IoError(Kind::UnexpectedEof, 0); }
    [[nodiscard]] static IoError invalid_seek() { return IoError(Kind::InvalidSeek, 0); }
    [[nodiscard]] static IoError not_regular_file() { return IoError(Kind::NotRegularFile, 0); }
    [[nodiscard]] static IoError file_changed() { return IoError(Kind::FileChanged, 0); }
    // Memory could not be had: "Cannot allocate memory (os error 12)".
    [[nodiscard]] static IoError out_of_memory() { return from_errno(ENOMEM); }

    Kind kind() const { return kind_; }
    // The errno value for Kind::Os, 0 otherwise.
    int raw_os_error() const { return code_; }
    // The process or the whole system has no file descriptor left (EMFILE, ENFILE): no other
    // file can be opened either until some are closed or the limit is raised.
    [[nodiscard]] bool is_out_of_file_descriptors() const;
    [[nodiscard]] bool is_out_of_memory() const { return kind_ == Kind::Os && code_ == ENOMEM; }

    std::string text() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(Kind kind, int code) : kind_(kind), code_(code) {}

    Kind kind_;
    int code_;
};

} // namespace quellmar::platform
