// SPDX-License-Identifier: MIT
#include "quellmar/platform/path_component.hpp"

namespace quellmar::platform {

std::optional<std::string_view> last_path_component(std::string_view path) {
    // From the end, so that a long directory part costs nothing.
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view component = path.substr(start);
        if (component == "..")
            return std::nullopt;
        if (!component.empty() && component != ".")
            return component;
        path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
    return std::nullopt;
}

} // namespace quellmar::platform
