#include "path_rules.hpp"

namespace quellmar::content::path_rules {

namespace {

// The final name of a path: its last component once trailing separators and "." components
// are set aside. None when that component is ".." or the path has no name at all ("/", ".").
std::optional<std::string_view> file_name(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        const auto slash = rest.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (last == ".") {
            // "./x" keeps its leading "."; a "." anywhere later is not a component of its own.
            if (slash == std::string_view::npos)
                return std::nullopt;
            rest = rest.substr(0, slash);
            continue;
        }
        if (last.empty() || last == "..")
            return std::nullopt;
        return last;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name)
        return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name->substr(dot + 1);
}

std::string with_extension(std::string_view path, std::string_view new_extension) {
    const auto name = file_name(path);
    if (!name)
        return std::string(path);
    std::string_view stem = *name;
    const auto dot = name->rfind('.');
    if (dot != std::string_view::npos && dot != 0)
        stem = name->substr(0, dot);
    // Everything up to the end of the stem is kept; whatever followed it is replaced.
    const auto stem_end = static_cast<std::size_t>(stem.data() + stem.size() - path.data());
    std::string out(path.substr(0, stem_end));
    if (!new_extension.empty()) {
        out += '.';
        out += new_extension;
    }
    return out;
}

} // namespace quellmar::content::path_rules
