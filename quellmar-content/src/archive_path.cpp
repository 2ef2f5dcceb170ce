/*
 * Finds archives by the exact extension "qra" and reports no failures: a path that resolves to
 * nothing comes back as given, and a directory that cannot be opened gives an empty list.
 */
#include "quellmar/content/archive_path.hpp"

#include "path_rules.hpp"
#include "quellmar/platform/file_status.hpp"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <string>

namespace quellmar::content {

namespace {

bool has_qra_extension(std::string_view path) {
    const auto extension = path_rules::extension(path);
    return extension && *extension == "qra";
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

// A path that already has the extension is returned without checking the disk, so a missing file
// shows up only when the caller opens it.
std::filesystem::path qra_archive_path(const std::filesystem::path& path) {
    if (has_qra_extension(path.native()))
        return path;
    std::filesystem::path candidate = path_rules::with_extension(path.native(), "qra");
    return platform::exists(candidate) ? candidate : path;
}

std::vector<std::filesystem::path> qra_archives_in_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing)
        return {};
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && has_qra_extension(name))
            names.emplace_back(name);
    }
    // readdir promises no order, so the names are sorted by bytes to make the result repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> paths;
    paths.reserve(names.size());
    for (const std::string& name : names)
        paths.push_back(dir / name);
    return paths;
}

} // namespace quellmar::content
