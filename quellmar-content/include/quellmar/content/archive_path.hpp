#pragma once

#include <filesystem>
#include <vector>

namespace quellmar::content {

// The archive that a single path names, as from_qra_path finds it: the path itself when its
// extension is "qra", else the same path with that extension when something exists there,
// else the path unchanged (so that opening it names what the user gave).
[[nodiscard]] std::filesystem::path qra_archive_path(const std::filesystem::path& path);

// The entries of a directory whose extension is exactly "qra", one level deep, in byte order
// of their names; empty when the directory cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path>
qra_archives_in_dir(const std::filesystem::path& dir);

} // namespace quellmar::content
