// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/io_error.hpp"

#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::platform {

// Writes all of `bytes` to the file descriptor, retrying interrupted and partial writes, and
// stops at the first write that fails with its error.
[[nodiscard]] tl::expected<void, IoError> write_all(int fd, std::string_view bytes);

} // namespace quellmar::platform
