// SPDX-License-Identifier: MIT
#include "quellmar/platform/io_error.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <string.h>

namespace quellmar::platform {

namespace {

std::string os_message(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer to the message, which may or may not be `buffer`.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return message;
}

} // namespace

std::string IoError::text() const {
    switch (kind_) {
    case Kind::Os:
        return fmt::format("{} (os error {})", os_message(code_), code_);
    case Kind::UnexpectedEof:
        return "failed to fill whole buffer";
    case Kind::InvalidSeek:
        return "invalid seek to a negative or overflowing position";
    case Kind::NotRegularFile:
        return "not a regular file";
    case Kind::FileChanged:
        return "the file was replaced or changed after it was mounted";
    }
    return {};
}

bool IoError::is_out_of_file_descriptors() const {
    return kind_ == Kind::Os && (code_ == EMFILE || code_ == ENFILE);
}

} // namespace quellmar::platform
