// SPDX-License-Identifier: MIT
#include "quellmar/platform/path_display.hpp"

#include "quellmar/platform/utf8.hpp"

namespace quellmar::platform {

// Decodes a path's native bytes lossily, so the text suits messages, not reopening files.
std::string display_path(const std::filesystem::path& path) {
    return decode_utf8_lossy(path.native());
}

} // namespace quellmar::platform
