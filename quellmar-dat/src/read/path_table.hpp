// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::dat {

// The paths of the files that a writer reads, kept small: an entry keeps the number of its
// path, four bytes, where a std::filesystem::path costs a heap block for its text and another
// for its list of components, several hundred bytes for a path of a few folders. The files of
// a tree share a few folders, so each folder is kept once and each path as its folder's number
// and its file name. With hundreds of thousands of files that is the difference between the
// writer's memory and ten times it.
class PathTable {
public:
    // Keeps the path; throws std::bad_alloc when memory runs out.
    std::uint32_t add(const std::filesystem::path& path) {
        const std::string_view whole = path.native();
        const std::size_t slash = whole.rfind('/');
        const std::size_t name_begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::uint32_t folder = folder_number(whole.substr(0, name_begin));
        names_.append(whole.substr(name_begin));
        paths_.push_back({folder, names_.size()});
        return static_cast<std::uint32_t>(paths_.size() - 1);
    }

    std::filesystem::path operator[](std::uint32_t number) const {
        const std::size_t begin = number == 0 ? 0 : paths_[number - 1].name_end;
        const Path& path = paths_[number];
        std::string whole = folders_[path.folder];
        whole.append(std::string_view(names_).substr(begin, path.name_end - begin));
        return std::filesystem::path(std::move(whole));
    }

private:
    struct Path {
        std::uint32_t folder = 0; // in folders_
        std::size_t name_end = 0; // in names_; the name begins where the previous one ends
    };

    // The number of a folder ("" or ending in '/'), which it gets when first seen; files of
    // one folder tend to come together.
    std::uint32_t folder_number(std::string_view folder) {
        if (!folders_.empty() && folders_[last_folder_] == folder)
            return last_folder_;
        const auto [found, added] =
            numbers_.try_emplace(std::string(folder), static_cast<std::uint32_t>(folders_.size()));
        if (added)
            folders_.emplace_back(folder);
        last_folder_ = found->second;
        return last_folder_;
    }

    std::vector<std::string> folders_;
    std::map<std::string, std::uint32_t, std::less<>> numbers_;
    std::uint32_t last_folder_ = 0;
    std::string names_;
    std::vector<Path> paths_;
};

} // namespace quellmar::dat
