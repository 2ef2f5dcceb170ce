// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

namespace quellmar::platform {

// Raises the soft limit on open files to the hard limit. Mounted archives stay open for the
// whole run while they fit under it, and under the common soft limit of 1024 a large content
// directory would otherwise reopen most of its archives. Failure to raise it is not an error.
void raise_open_file_limit();

// The current (soft) limit on open files of this process; empty when it cannot be read or
// there is none.
[[nodiscard]] std::optional<std::uint64_t> open_file_limit();

// How many descriptors this process holds open now; empty when that cannot be told. It lists
// a directory, so it is for a caller that is about to plan around the limit, not for every
// open.
[[nodiscard]] std::optional<std::uint64_t> open_descriptor_count();

} // namespace quellmar::platform
