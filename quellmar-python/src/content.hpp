// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/served_keys.hpp"

#include <memory>
#include <mutex>
#include <pybind11/pybind11.h>
#include <string>

namespace quellmar::python {

// What one mount holds: the archives, and the table of served keys, built on first use. Shared
// by the Content and by every file, listing and iterator made from it, so that closing the
// Content while they are in use leaves them working until they are gone.
class MountState {
public:
    explicit MountState(content::MountedContent mounted) : mounted_(std::move(mounted)) {}

    [[nodiscard]] const content::MountedContent& mounted() const { return mounted_; }
    // The table, built by the first caller; the interpreter's lock must not be held.
    [[nodiscard]] std::shared_ptr<const content::ServedKeyTable> table();
    // The display form of archive `archive`'s path.
    [[nodiscard]] std::string archive_display(std::size_t archive) const;

private:
    content::MountedContent mounted_;
    std::mutex table_mutex_;
    std::shared_ptr<const content::ServedKeyTable> table_;
};

// The mount that a writing call takes: a Content (which must be open) or a path to mount.
[[nodiscard]] std::shared_ptr<MountState> content_argument(pybind11::handle value);

// A path as a call takes it: str, bytes or os.PathLike.
[[nodiscard]] std::string path_argument(pybind11::handle value);

void register_content(pybind11::module_& module);

} // namespace quellmar::python
