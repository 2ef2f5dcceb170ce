// SPDX-License-Identifier: MIT
#include "quellmar/platform/write_all.hpp"

#include <cerrno>
#include <unistd.h>

namespace quellmar::platform {

// Writes until the view is empty, since one call may take only part of it; EINTR retries the same
// bytes, and other errors return with earlier bytes already written.
tl::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(IoError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace quellmar::platform
