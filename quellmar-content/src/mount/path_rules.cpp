// SPDX-License-Identifier: MIT
#include "mount/path_rules.hpp"

#include "quellmar/platform/path_component.hpp"

namespace quellmar::content::path_rules {

std::optional<std::string_view> extension(std::string_view path) {
    const auto name = platform::last_path_component(path);
    if (!name)
        return std::nullopt;
    const auto dot = name->rfind('.');
    // With x.tar.qra the last dot is at 5 and the text from 6 is "qra"; with x. the dot is at 1
    // and `substr(2)` is empty but still a value, unlike the none given here.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name->substr(dot + 1);
}

std::string with_extension(std::string_view path, std::string_view new_extension) {
    const auto name = platform::last_path_component(path);
    if (!name)
        return std::string(path);
    std::string_view stem = *name;
    const auto dot = name->rfind('.');
    if (dot != std::string_view::npos && dot != 0)
        stem = name->substr(0, dot);
    // Everything up to the end of the stem is kept; whatever followed it is replaced.
    const auto stem_end = static_cast<std::size_t>(stem.data() + stem.size() - path.data());
    // The offset holds only because `name` is a view into `path` itself. For content/portal.old
    // the stem ends at 14, so `out` starts as content/portal.
    std::string out(path.substr(0, stem_end));
    // An empty new extension takes the old one off without leaving a dot behind.
    if (!new_extension.empty()) {
        out += '.';
        out += new_extension;
    }
    return out;
}

} // namespace quellmar::content::path_rules
