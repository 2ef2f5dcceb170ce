// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>

namespace quellmar::platform {

// The last component of a path, read by its bytes the way a path library splits it: empty and
// "." components do not count, and ".." names no file. "a/b/" and "a/b/." give "b"; "/", "."
// and "a/.." give none. The view points into `path`.
std::optional<std::string_view> last_path_component(std::string_view path);

} // namespace quellmar::platform
