// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/file.hpp"

#include <sys/stat.h>

namespace quellmar::platform {

// The identity that a status query gives.
inline FileIdentity identity_from_status(const struct stat& status) {
    // Fills the same fields from the same sources as FileIdentity::of. A change to one must be
    // made in the other too, or the two would describe one file differently.
    return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .modified_seconds = status.st_mtim.tv_sec,
                        .modified_nanoseconds = status.st_mtim.tv_nsec};
}

} // namespace quellmar::platform
