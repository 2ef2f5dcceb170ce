#include "path_rules.hpp"

#include <vector>

namespace quellmar::content::path_rules {

namespace {

// The final name of a path: its last component once trailing separators and "." components
// are set aside. None when that component is ".." or the path has no name at all ("/", ".").
std::optional<std::string_view> file_name(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        const auto slash = rest.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (last == ".") {
            // "./x" keeps its leading "."; a "." anywhere later is not a component of its own.
            if (slash == std::string_view::npos) return std::nullopt;
            rest = rest.substr(0, slash);
            continue;
        }
        if (last.empty() || last == "..") return std::nullopt;
        return last;
    }
    return std::nullopt;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto part = path.substr(start, end - start);
        // A leading "/" is a component of its own; empty and "." components in between are not.
        if (start == 0 && slash == 0) parts.push_back("/");
        else if (!part.empty() && !(part == "." && start != 0)) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

} // namespace

std::optional<std::string_view> extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::string with_extension(std::string_view path, std::string_view new_extension) {
    const auto name = file_name(path);
    if (!name) return std::string(path);
    std::string_view stem = *name;
    const auto dot = name->rfind('.');
    if (dot != std::string_view::npos && dot != 0) stem = name->substr(0, dot);
    // Everything up to the end of the stem is kept; whatever followed it is replaced.
    const auto stem_end = static_cast<std::size_t>(stem.data() + stem.size() - path.data());
    std::string out(path.substr(0, stem_end));
    if (!new_extension.empty()) {
        out += '.';
        out += new_extension;
    }
    return out;
}

int compare_by_components(std::string_view a, std::string_view b) {
    const auto left = components(a);
    const auto right = components(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        if (const int c = left[i].compare(right[i]); c != 0) return c < 0 ? -1 : 1;
    }
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

} // namespace quellmar::content::path_rules
