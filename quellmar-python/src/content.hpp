// SPDX-License-Identifier: MIT
#pragma once

#include "keys.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/served_keys.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <pybind11/pybind11.h>
#include <string>
#include <vector>

namespace quellmar::python {

// What one mount holds: the archives, and the table of served keys, built on first use. Shared
// by the Content and by every file, listing and iterator made from it, so that closing the
// Content while they are in use leaves them working until they are gone.
class MountState {
public:
    MountState(content::MountedContent mounted, std::string path)
        : mounted_(std::move(mounted)), path_(std::move(path)) {}

    [[nodiscard]] const content::MountedContent& mounted() const { return mounted_; }
    // The path mounted, as the caller gave it.
    [[nodiscard]] const std::string& path() const { return path_; }
    // The table, built by the first caller; the interpreter's lock must not be held.
    [[nodiscard]] std::shared_ptr<const content::ServedKeyTable> table();
    // The table when it is built already, else null; never waits.
    [[nodiscard]] std::shared_ptr<const content::ServedKeyTable> built_table() const {
        return table_built_.load(std::memory_order_acquire) ? table_ : nullptr;
    }
    // The display form of archive `archive`'s path.
    [[nodiscard]] std::string archive_display(std::size_t archive) const;

private:
    content::MountedContent mounted_;
    std::string path_;
    std::mutex table_mutex_;
    std::shared_ptr<const content::ServedKeyTable> table_;
    // Set once table_ is built, after which it is read without the lock.
    std::atomic<bool> table_built_ = false;
};

// The mount that a writing call takes: a Content (which must be open) or a path to mount.
[[nodiscard]] std::shared_ptr<MountState> content_argument(pybind11::handle value);

// A path as a call takes it: str, bytes or os.PathLike.
[[nodiscard]] std::string path_argument(pybind11::handle value);

// The facts of a copy: where it lies and its index entry; for Entry (with the key), Copy (with
// its state and reason) and the sides of a Difference.
struct Place {
    std::size_t position = 0; // from 1, as qra shows it
    std::string archive;
    std::string archive_name;
    std::string archive_path;
};
[[nodiscard]] Place place_of(const MountState& state, std::size_t archive);

struct EntryFacts {
    Key key;
    Place place;
    std::uint32_t index_position = 0;
    dat::QraEntry entry;
};

struct CopyFacts {
    Place place;
    std::uint32_t index_position = 0;
    dat::QraEntry entry;
    std::string state;
    std::string reason;
    std::uint32_t left_out = 0;
    std::optional<std::string> content{}; // conflicts with contents compared: how it compares
    std::vector<std::string> differing_fields{};
};

void register_content(pybind11::module_& module);

} // namespace quellmar::python
