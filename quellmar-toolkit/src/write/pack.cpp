// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/pack.hpp"

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/open_directory.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"
#include "write/archive_write_failure.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace quellmar::toolkit {

using content::format_resource_key;

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;

// What a manifest line says of its entry's options: all that is kept of it while the tree is
// walked, so that a manifest of millions of lines costs little more than their keys.
struct RecordedOptions {
    std::uint8_t flags = 0; // every bit, as the copy's index entry held them
    bool raw = false;       // the file holds the stored payload
    std::uint16_t reserved = 0;
    std::uint32_t size = 0; // of a raw file's data
    std::uint32_t type_id = 0;
    std::uint8_t storage_id = 0;

    bool compressed() const { return (flags & dat::QraEntry::kCompressed) != 0; }
    bool fallback() const { return (flags & dat::QraEntry::kFallback) != 0; }
};

// The manifest's records by key, in little memory: each label once, and per key a row of a
// dozen bytes in a sorted array (a map of strings would cost a hundred bytes a key), and a bit
// that says whether the walk found its file. As in the manifest, a later record of a key
// replaces an earlier one.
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
        found_.assign(rows_.size(), false);
    }

    // The record of the key, marked as found; null when the manifest has none.
    const RecordedOptions* find(const std::string& label, std::uint32_t file_id) {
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
        found_[static_cast<std::size_t>(row - rows_.begin())] = true;
        return &row->options;
    }

    // Calls visit(label, file_id) for each key that find() was never asked for.
    template <typename Visit> void for_each_not_found(Visit&& visit) const {
        std::vector<const std::string*> labels(label_numbers_.size());
        for (const auto& [label, number] : label_numbers_)
            labels[number] = &label;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (!found_[i])
                visit(*labels[rows_[i].label], rows_[i].file_id);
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
    std::vector<bool> found_; // by row
};

RecordedOptions recorded_options(const ManifestRecord& record) {
    return {.flags = record.flags,
            .raw = record.raw,
            .reserved = record.reserved,
            .size = record.size,
            .type_id = record.type_id,
            .storage_id = record.storage_id};
}

// Adds the file at `path` as the entry of the key, as its record says when it has one: stored
// compressed when the record says so (even when the frame is not smaller than the data) and
// plain otherwise, with every other flag bit and field of the record, so that packing what
// extract wrote gives the index entries it found; a raw file's payload as it is. Without a
// record, data is compressed when that makes it smaller, and every mark is 0.
dat::DatResult<void> add_file(dat::QraWriter& writer, const std::string& namespace_,
                              std::uint32_t file_id, const fs::path& path,
                              const PackOptions& options, const RecordedOptions* recorded) {
    if (recorded == nullptr)
        return writer.add_file(namespace_, file_id, path, {.zstd_level = options.zstd_level});
    const dat::QraEntryOptions entry{.zstd_level =
                                         recorded->compressed() ? options.zstd_level : std::nullopt,
                                     .always_compress = recorded->compressed(),
                                     .fallback = recorded->fallback(),
                                     .type_id = recorded->type_id,
                                     .storage_id = recorded->storage_id,
                                     .carried_flags = recorded->flags,
                                     .reserved = recorded->reserved};
    if (recorded->raw && recorded->compressed())
        return writer.add_compressed_file(namespace_, file_id, path, recorded->size, entry);
    return writer.add_file(namespace_, file_id, path, entry);
}

ErrorChain chain_of(std::string context, const dat::DatError& error) {
    std::vector<std::string> causes{error.text()};
    return ErrorChain::from_links(std::move(context), std::move(causes));
}

// A manifest open for reading, line by line; closed when dropped.
class ManifestLines {
public:
    explicit ManifestLines(int fd) : fd_(fd) {}

    // The next line, without its line feed, into `line`; false at the end, and the errno
    // value when a read fails.
    tl::expected<bool, int> next(std::string& line) {
        line.clear();
        for (;;) {
            const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
            const auto to = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
            const auto feed = std::find(from, to, '\n');
            line.append(from, feed);
            start_ = static_cast<std::size_t>(feed - buffer_.begin());
            if (feed != to) {
                ++start_;
                return true;
            }
            if (buffer_.empty())
                buffer_.resize(64 * 1024);
            ssize_t got = 0;
            do {
                got = ::read(fd_.get(), buffer_.data(), buffer_.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                return tl::unexpected(errno);
            start_ = 0;
            end_ = static_cast<std::size_t>(got);
            if (got == 0)
                return !line.empty();
        }
    }

private:
    platform::UniqueFd fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

ErrorChain open_failed(const fs::path& path, int error) {
    return ErrorChain::from_links(
        fmt::format("failed to open the manifest {}", platform::display_path(path)),
        {platform::IoError::from_errno(error).text()});
}

// The manifest that --manifest names, opened as any file given by name: through a link too.
tl::expected<ManifestLines, ErrorChain> open_named_manifest(const fs::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return tl::unexpected(open_failed(path, errno));
    return ManifestLines(fd);
}

// What a file of this mode is, for a refusal that names it.
std::string_view kind_of_file(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

ErrorChain not_a_regular_manifest(const fs::path& dir, const fs::path& manifest, mode_t mode) {
    return ErrorChain::msg(fmt::format(
        "refusing to pack {}: its manifest {} is not a regular file but {}, and without it the "
        "files' flags and which of them are raw are unknown",
        platform::display_path(dir), platform::display_path(manifest), kind_of_file(mode)));
}

// The manifest at the tree's root, if there is one: refused unless it is a regular file, and
// opened without following a link or waiting on a FIFO, whatever took its place meanwhile.
tl::expected<std::optional<ManifestLines>, ErrorChain> open_tree_manifest(const fs::path& dir,
                                                                          const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return tl::unexpected(open_failed(path, errno));
    }
    if (!S_ISREG(status.st_mode))
        return tl::unexpected(not_a_regular_manifest(dir, path, status.st_mode));
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP)
            return tl::unexpected(not_a_regular_manifest(dir, path, S_IFLNK));
        return tl::unexpected(open_failed(path, errno));
    }
    ManifestLines lines(fd);
    if (::fstat(fd, &status) != 0)
        return tl::unexpected(open_failed(path, errno));
    if (!S_ISREG(status.st_mode))
        return tl::unexpected(not_a_regular_manifest(dir, path, status.st_mode));
    return std::optional<ManifestLines>(std::move(lines));
}

// Each record of the manifest at `path` in turn, and each namespace that it declares
// declared in `writer`; a line that is neither fails, naming it, and so does the mark of a
// tree that an extract did not finish.
template <typename Visit>
tl::expected<void, ErrorChain> read_manifest(ManifestLines& in, const fs::path& path,
                                             dat::QraWriter& writer, Visit&& visit) {
    std::string line;
    for (std::size_t number = 1;; ++number) {
        auto more = in.next(line);
        if (!more)
            return tl::unexpected(ErrorChain::msg(
                fmt::format("failed to read the manifest {}", platform::display_path(path))));
        if (!*more)
            return {};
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
        if (std::holds_alternative<PartialTreeMark>(*parsed))
            return tl::unexpected(ErrorChain::msg(fmt::format(
                "refusing to pack {}: it is the manifest of a tree that an extract did not "
                "finish, so files of the content are missing; extract it again",
                platform::display_path(path))));
        if (auto visited = visit(std::get<ManifestRecord>(std::move(*parsed)), number); !visited)
            return visited;
    }
}

// With `mount_first_among`, the namespaces of those archives declared, and the archive's rank
// among them checked: it must mount before every one of them.
tl::expected<void, ErrorChain> declare_mounting_first(dat::QraWriter& writer, const fs::path& out,
                                                      const PackOptions& options) {
    if (!options.mount_first_among)
        return {};
    for (const std::string& label : declared_namespaces(*options.mount_first_among))
        if (auto declared = writer.declare_namespace(label); !declared)
            return tl::unexpected(ErrorChain::msg(declared.error().text()));
    return check_mounts_first(*options.mount_first_among, out, writer.namespace_count());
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

// How many files of one kind a refusal names: the first in path order. It counts the rest.
constexpr std::size_t kNamedAtMost = 10;

// The paths of files that a refusal is about: how many, and the first ones in path order.
class RefusedFiles {
public:
    void add(std::string path) {
        ++count_;
        if (first_.size() == kNamedAtMost && path >= first_.back())
            return;
        first_.insert(std::upper_bound(first_.begin(), first_.end(), path), std::move(path));
        if (first_.size() > kNamedAtMost)
            first_.pop_back();
    }

    std::size_t count() const { return count_; }

    // `message`, and as its causes each file named in `named` form, then how many more.
    ErrorChain refusal(std::string message, std::string_view named) const {
        std::vector<std::string> causes;
        for (const std::string& path : first_)
            causes.push_back(fmt::format(fmt::runtime(named), path));
        if (count_ > first_.size())
            causes.push_back(fmt::format("and {} more", count_ - first_.size()));
        return ErrorChain::from_links(std::move(message), std::move(causes));
    }

private:
    std::size_t count_ = 0;
    std::vector<std::string> first_;
};

std::string files_text(std::size_t count) {
    return count == 1 ? std::string("1 file") : fmt::format("{} files", count);
}

// Whether the regular file at `path` begins as a zstd frame: a sign that it is the stored
// payload of a raw tree.
tl::expected<bool, ErrorChain> begins_as_frame(const fs::path& path) {
    platform::UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    } while (!fd && errno == EINTR);
    if (!fd)
        return tl::unexpected(
            ErrorChain::from_links(fmt::format("failed to read {}", platform::display_path(path)),
                                   {platform::IoError::from_errno(errno).text()}));
    std::array<std::uint8_t, 4> start{};
    ssize_t got = 0;
    do {
        got = ::pread(fd.get(), start.data(), start.size(), 0);
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    fd.reset();
    if (got < 0)
        return tl::unexpected(
            ErrorChain::from_links(fmt::format("failed to read {}", platform::display_path(path)),
                                   {platform::IoError::from_errno(error).text()}));
    return dat::begins_as_zstd_frame(std::span(start).first(static_cast<std::size_t>(got)));
}

tl::expected<dat::QraWriteTotals, ErrorChain>
pack_from_tree(const fs::path& dir, const fs::path& out, const PackOptions& options) {
    RecordedOptionsByKey recorded;
    dat::QraWriter writer({.jobs = platform::workers(options.jobs), .progress = options.progress});
    const fs::path manifest = dir / kManifestName;
    auto opened = open_tree_manifest(dir, manifest);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    const bool has_manifest = opened->has_value();
    if (has_manifest) {
        auto read =
            read_manifest(**opened, manifest, writer, [&](ManifestRecord&& record, std::size_t) {
                recorded.insert(record.key.namespace_, record.key.file_id,
                                recorded_options(record));
                return tl::expected<void, ErrorChain>{};
            });
        if (!read)
            return tl::unexpected(std::move(read.error()));
        opened->reset();
    }
    recorded.seal();
    RefusedFiles unlisted; // under a manifest that does not list them
    RefusedFiles framed;   // under no manifest, beginning as zstd frames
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
            const RecordedOptions* record = recorded.find(key->namespace_, key->file_id);
            if (record == nullptr && !options.take_unlisted) {
                if (has_manifest) {
                    unlisted.add(platform::display_path(path));
                    return {};
                }
                auto frame = begins_as_frame(path);
                if (!frame)
                    return tl::unexpected(std::move(frame.error()));
                if (*frame) {
                    framed.add(platform::display_path(path));
                    return {};
                }
            }
            if (auto added = add_file(writer, key->namespace_, key->file_id, path, options, record);
                !added)
                return tl::unexpected(chain_of(
                    fmt::format("failed to add {}", platform::display_path(path)), added.error()));
            return {};
        });
    if (!walked)
        return tl::unexpected(std::move(walked.error()));
    if (unlisted.count() > 0)
        return tl::unexpected(unlisted.refusal(
            fmt::format("refusing to pack {}: its manifest {} does not list {} under it, which "
                        "an earlier extract may have left there (pass --unlisted to pack such "
                        "files as data, with default flags)",
                        platform::display_path(dir), platform::display_path(manifest),
                        files_text(unlisted.count())),
            "{} is not listed"));
    if (framed.count() > 0)
        return tl::unexpected(framed.refusal(
            fmt::format("refusing to pack {}: it has no manifest, and {} under it {} as a zstd "
                        "frame does, as the stored payloads that qra extract --raw writes do; "
                        "without the manifest that records them as raw, frames would be packed "
                        "as the data (pass --unlisted to pack such files as data all the same)",
                        platform::display_path(dir), files_text(framed.count()),
                        framed.count() == 1 ? "begins" : "begin"),
            "{} begins as a zstd frame"));
    RefusedFiles missing; // that the manifest lists
    recorded.for_each_not_found([&](const std::string& label, std::uint32_t file_id) {
        missing.add(fmt::format("{} ({})", platform::display_path(dir / entry_path(label, file_id)),
                                format_resource_key(label, file_id)));
    });
    if (missing.count() > 0)
        return tl::unexpected(missing.refusal(
            fmt::format("refusing to pack {}: its manifest {} lists {} that {} not under it, "
                        "and the archive would lack {}",
                        platform::display_path(dir), platform::display_path(manifest),
                        files_text(missing.count()), missing.count() == 1 ? "is" : "are",
                        missing.count() == 1 ? "its key" : "their keys"),
            "{} is missing"));
    recorded = {}; // the writer holds what it needs of each record now
    if (auto first = declare_mounting_first(writer, out, options); !first)
        return tl::unexpected(std::move(first.error()));
    return finish(writer, out);
}

tl::expected<dat::QraWriteTotals, ErrorChain>
pack_from_manifest(const fs::path& manifest, const fs::path& out, const PackOptions& options) {
    dat::QraWriter writer({.jobs = platform::workers(options.jobs), .progress = options.progress});
    const fs::path folder = manifest.parent_path();
    auto lines = open_named_manifest(manifest);
    if (!lines)
        return tl::unexpected(std::move(lines.error()));
    auto read = read_manifest(
        *lines, manifest, writer,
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
    if (auto first = declare_mounting_first(writer, out, options); !first)
        return tl::unexpected(std::move(first.error()));
    return finish(writer, out);
}

} // namespace

tl::expected<dat::QraWriteTotals, ErrorChain> pack_tree(const fs::path& dir, const fs::path& out,
                                                        const PackOptions& options) {
    return platform::reporting_out_of_memory(
        [&] { return fmt::format("failed to pack {}", platform::display_path(dir)); },
        [&]() -> tl::expected<dat::QraWriteTotals, ErrorChain> {
            if (auto checked = check_target(out, dir / kManifestName); !checked)
                return tl::unexpected(std::move(checked.error()));
            return pack_from_tree(dir, out, options);
        });
}

tl::expected<dat::QraWriteTotals, ErrorChain>
pack_manifest(const fs::path& manifest, const fs::path& out, const PackOptions& options) {
    return platform::reporting_out_of_memory(
        [&] { return fmt::format("failed to pack {}", platform::display_path(manifest)); },
        [&]() -> tl::expected<dat::QraWriteTotals, ErrorChain> {
            if (auto checked = check_target(out, manifest); !checked)
                return tl::unexpected(std::move(checked.error()));
            return pack_from_manifest(manifest, out, options);
        });
}

} // namespace quellmar::toolkit
