// SPDX-License-Identifier: MIT
#include "quellmar/content/pack.hpp"

#include "archive_write_failure.hpp"
#include "quellmar/content/extracted_tree.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/open_directory.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <variant>

namespace quellmar::content {

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;

// What a manifest line says of its entry's options: all that is kept of it while the tree is
// walked, so that a manifest of millions of lines costs little more than their keys.
struct RecordedOptions {
    bool fallback = false;
    bool compressed = false;
    bool raw = false;       // the file holds the stored payload
    std::uint32_t size = 0; // of a raw file's data
    std::uint32_t type_id = 0;
    std::uint8_t storage_id = 0;
};

// The manifest's records by key, in little memory: each label once, and per key a row of a
// dozen bytes in a sorted array (a map of strings would cost a hundred bytes a key). As in the
// manifest, a later record of a key replaces an earlier one.
class RecordedOptionsByKey {
public:
    void insert(const std::string& label, std::uint32_t file_id, const RecordedOptions& options) {
        const auto [found, added] =
            label_numbers_.try_emplace(label, static_cast<std::uint32_t>(label_numbers_.size()));
        rows_.push_back(
            {found->second, file_id, static_cast<std::uint32_t>(rows_.size()), options});
    }

    // Sorts the rows by key, the last record of each key kept; before find().
    void seal() {
        std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
            return std::tie(a.label, a.file_id, a.order) < std::tie(b.label, b.file_id, b.order);
        });
        std::vector<Row> last;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (i + 1 == rows_.size() || rows_[i + 1].label != rows_[i].label ||
                rows_[i + 1].file_id != rows_[i].file_id)
                last.push_back(rows_[i]);
        last.shrink_to_fit();
        rows_ = std::move(last);
    }

    const RecordedOptions* find(const std::string& label, std::uint32_t file_id) const {
        const auto number = label_numbers_.find(label);
        if (number == label_numbers_.end())
            return nullptr;
        const auto row =
            std::lower_bound(rows_.begin(), rows_.end(), std::pair(number->second, file_id),
                             [](const Row& a, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                 return std::pair(a.label, a.file_id) < key;
                             });
        if (row == rows_.end() || row->label != number->second || row->file_id != file_id)
            return nullptr;
        return &row->options;
    }

private:
    struct Row {
        std::uint32_t label = 0;
        std::uint32_t file_id = 0;
        std::uint32_t order = 0; // of the record in the manifest
        RecordedOptions options;
    };
    std::map<std::string, std::uint32_t, std::less<>> label_numbers_;
    std::vector<Row> rows_;
};

RecordedOptions recorded_options(const ManifestRecord& record) {
    return {.fallback = (record.flags & dat::QraEntry::kFallback) != 0,
            .compressed = (record.flags & dat::QraEntry::kCompressed) != 0,
            .raw = record.raw,
            .size = record.size,
            .type_id = record.type_id,
            .storage_id = record.storage_id};
}

// Adds the file at `path` as the entry of the key, as its record says when it has one: stored
// compressed when the record says so (even when the frame is not smaller than the data) and
// plain otherwise, so that packing what extract wrote gives the flags it found; a raw file's
// payload as it is. Without a record, data is compressed when that makes it smaller.
dat::DatResult<void> add_file(dat::QraWriter& writer, const std::string& namespace_,
                              std::uint32_t file_id, const fs::path& path,
                              const PackOptions& options, const RecordedOptions* recorded) {
    if (recorded == nullptr)
        return writer.add_file(namespace_, file_id, path, {.zstd_level = options.zstd_level});
    const dat::QraEntryOptions entry{.zstd_level =
                                         recorded->compressed ? options.zstd_level : std::nullopt,
                                     .always_compress = recorded->compressed,
                                     .fallback = recorded->fallback,
                                     .type_id = recorded->type_id,
                                     .storage_id = recorded->storage_id};
    if (recorded->raw && recorded->compressed)
        return writer.add_compressed_file(namespace_, file_id, path, recorded->size, entry);
    return writer.add_file(namespace_, file_id, path, entry);
}

ErrorChain chain_of(std::string context, const dat::DatError& error) {
    std::vector<std::string> causes{error.text()};
    return ErrorChain::from_links(std::move(context), std::move(causes));
}

// Each record of the manifest at `path` in turn, and each namespace that it declares
// declared in `writer`; a line that is neither fails, naming it.
template <typename Visit>
tl::expected<void, ErrorChain> read_manifest(const fs::path& path, dat::QraWriter& writer,
                                             Visit&& visit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("failed to open the manifest {}", platform::display_path(path)),
            {platform::IoError::from_errno(errno).text()}));
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty())
            continue;
        auto parsed = parse_manifest_line(line);
        if (!parsed)
            return tl::unexpected(
                ErrorChain::msg(fmt::format("line {} of the manifest {}: {}", number,
                                            platform::display_path(path), parsed.error())));
        if (auto* declared = std::get_if<DeclaredNamespace>(&*parsed)) {
            if (auto added = writer.declare_namespace(declared->namespace_); !added)
                return tl::unexpected(chain_of(
                    fmt::format("line {} of the manifest {}", number, platform::display_path(path)),
                    added.error()));
            continue;
        }
        if (auto visited = visit(std::get<ManifestRecord>(std::move(*parsed)), number); !visited)
            return visited;
    }
    if (in.bad())
        return tl::unexpected(ErrorChain::msg(
            fmt::format("failed to read the manifest {}", platform::display_path(path))));
    return {};
}

// A packed file that is `out` itself is refused as the writer opens it.
tl::expected<dat::QraWriteTotals, ErrorChain> finish(dat::QraWriter& writer, const fs::path& out) {
    auto totals = writer.finish(out);
    if (!totals)
        return tl::unexpected(archive_write_failure(out, totals.error()));
    return *totals;
}

// Before anything is read: `out` must be able to take an archive and must not be the manifest.
tl::expected<void, ErrorChain> check_target(const fs::path& out, const fs::path& manifest) {
    const platform::RunInput inputs[] = {{.path = manifest}};
    if (auto checked = dat::check_archive_target(out, inputs); !checked)
        return tl::unexpected(archive_write_failure(out, checked.error()));
    return {};
}

ErrorChain listing_failed(const fs::path& dir, int error) {
    return ErrorChain::from_links(fmt::format("failed to list {}", platform::display_path(dir)),
                                  {platform::IoError::from_errno(error).text()});
}

// Calls visit(path, status) for everything under `dir` that is not a folder, entering the
// folders in turn and following no symbolic link. Not std::filesystem's recursive iterator,
// whose step cannot report want of memory: it ends the process instead.
template <typename Visit>
tl::expected<void, ErrorChain> for_each_file(const fs::path& dir, Visit&& visit) {
    const platform::OpenDirectory handle = platform::open_directory(dir);
    if (!handle)
        return tl::unexpected(listing_failed(dir, errno));
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0)
                return tl::unexpected(listing_failed(dir, errno));
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const fs::path path = dir / name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return tl::unexpected(listing_failed(dir, errno));
        auto visited = S_ISDIR(status.st_mode) ? for_each_file(path, visit) : visit(path, status);
        if (!visited)
            return visited;
    }
}

tl::expected<dat::QraWriteTotals, ErrorChain>
pack_from_tree(const fs::path& dir, const fs::path& out, const PackOptions& options) {
    RecordedOptionsByKey recorded;
    dat::QraWriter writer({.jobs = options.jobs, .progress = options.progress});
    const fs::path manifest = dir / kManifestName;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(manifest, error))) {
        auto read = read_manifest(manifest, writer, [&](ManifestRecord&& record, std::size_t) {
            recorded.insert(record.key.namespace_, record.key.file_id, recorded_options(record));
            return tl::expected<void, ErrorChain>{};
        });
        if (!read)
            return tl::unexpected(std::move(read.error()));
    }
    recorded.seal();
    auto walked = for_each_file(
        dir,
        [&](const fs::path& path, const struct stat& status) -> tl::expected<void, ErrorChain> {
            const std::string relative = path.lexically_relative(dir).generic_string();
            if (relative == kManifestName)
                return {};
            if (!S_ISREG(status.st_mode))
                return tl::unexpected(ErrorChain::msg(fmt::format(
                    "{} is neither a folder nor a regular file", platform::display_path(path))));
            auto key = key_of_entry_path(relative);
            if (!key)
                return tl::unexpected(ErrorChain::msg(fmt::format(
                    "{} is not an entry path: {}", platform::display_path(path), key.error())));
            if (auto added = add_file(writer, key->namespace_, key->file_id, path, options,
                                      recorded.find(key->namespace_, key->file_id));
                !added)
                return tl::unexpected(chain_of(
                    fmt::format("failed to add {}", platform::display_path(path)), added.error()));
            return {};
        });
    if (!walked)
        return tl::unexpected(std::move(walked.error()));
    recorded = {}; // the writer holds what it needs of each record now
    return finish(writer, out);
}

tl::expected<dat::QraWriteTotals, ErrorChain>
pack_from_manifest(const fs::path& manifest, const fs::path& out, const PackOptions& options) {
    dat::QraWriter writer({.jobs = options.jobs, .progress = options.progress});
    const fs::path folder = manifest.parent_path();
    auto read = read_manifest(
        manifest, writer,
        [&](ManifestRecord&& record, std::size_t number) -> tl::expected<void, ErrorChain> {
            const fs::path file =
                fs::path(record.file).is_absolute() ? fs::path(record.file) : folder / record.file;
            const RecordedOptions recorded = recorded_options(record);
            if (auto added = add_file(writer, record.key.namespace_, record.key.file_id, file,
                                      options, &recorded);
                !added)
                return tl::unexpected(chain_of(fmt::format("line {} of the manifest {}", number,
                                                           platform::display_path(manifest)),
                                               added.error()));
            return {};
        });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return finish(writer, out);
}

} // namespace

tl::expected<dat::QraWriteTotals, ErrorChain> pack_tree(const fs::path& dir, const fs::path& out,
                                                        const PackOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<dat::QraWriteTotals, ErrorChain> {
            if (auto checked = check_target(out, dir / kManifestName); !checked)
                return tl::unexpected(std::move(checked.error()));
            return pack_from_tree(dir, out, options);
        },
        [&] {
            return platform::out_of_memory_error(
                fmt::format("failed to pack {}", platform::display_path(dir)));
        });
}

tl::expected<dat::QraWriteTotals, ErrorChain>
pack_manifest(const fs::path& manifest, const fs::path& out, const PackOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<dat::QraWriteTotals, ErrorChain> {
            if (auto checked = check_target(out, manifest); !checked)
                return tl::unexpected(std::move(checked.error()));
            return pack_from_manifest(manifest, out, options);
        },
        [&] {
            return platform::out_of_memory_error(
                fmt::format("failed to pack {}", platform::display_path(manifest)));
        });
}

} // namespace quellmar::content
