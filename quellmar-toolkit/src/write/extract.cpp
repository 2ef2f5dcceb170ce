// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/extract.hpp"

#include "compare/entry_data.hpp"
#include "listing/merged_listing_or_throw.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/open_directory.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/output_file.hpp"
#include "quellmar/platform/parallel_for.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"
#include "write/winners_observer.hpp"

#include <atomic>
#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace quellmar::toolkit {

using content::format_resource_key;

using content::ArchiveCopy;
using content::ListedKey;
using content::ListingObserver;
using content::MountedArchive;

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;
using platform::IoError;
using platform::UniqueFd;

// One key to write: the winning copy. Its namespace is one of the listing's, kept once.
struct Item {
    const dat::ResourceNamespace* namespace_;
    std::uint32_t file_id;
    std::uint32_t archive;
    dat::QraEntry entry;
};

// The keys to write, one small record each: a deque grows without ever holding two copies of
// what it holds, which a vector does each time it doubles.
using Items = std::deque<Item>;

// Collects the winners of a merged listing.
class Winners final : public WinnersObserver {
public:
    Items items;

    Winners(std::span<const MountedArchive> archives, const std::vector<bool>& winners_from)
        : WinnersObserver(archives), winners_from_(winners_from) {}

    void key(const ListedKey& key) override {
        const ArchiveCopy& winner = key.copies[key.winner];
        if (!winners_from_.empty() && !winners_from_[winner.archive])
            return;
        if (namespaces_.empty() || !(namespaces_.back() == *key.namespace_))
            namespaces_.push_back(*key.namespace_);
        items.push_back({&namespaces_.back(), key.file_id,
                         static_cast<std::uint32_t>(winner.archive), winner.entry});
    }

private:
    const std::vector<bool>& winners_from_;
    std::deque<dat::ResourceNamespace> namespaces_; // in listing order; never moved
};

// The bytes that the item's file will hold: the stored payload with `raw`, and otherwise the
// data. A compressed entry's data is its size, which decompression checks; a stored entry's data
// is its stored payload, which the reader returns whatever the entry's size field says.
std::uint64_t file_size(const Item& item, bool raw) {
    return extracted_file_size(item.entry, raw);
}

ErrorChain io_failure(std::string_view what, const fs::path& path, const IoError& error) {
    return ErrorChain::from_links(fmt::format("{} {}", what, platform::display_path(path)),
                                  {error.text()});
}

ErrorChain io_failure(std::string_view what, const fs::path& path, int error) {
    return io_failure(what, path, IoError::from_errno(error));
}

// The folder `name` inside `parent`, made when missing; never through a symbolic link.
tl::expected<UniqueFd, ErrorChain> open_folder(int parent, const std::string& name,
                                               const fs::path& shown) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return tl::unexpected(io_failure("failed to create the folder", shown, errno));
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
        return tl::unexpected(ErrorChain::msg(
            fmt::format("refusing to extract into {}: it is not a folder but a file or a "
                        "symbolic link",
                        platform::display_path(shown))));
    if (fd < 0)
        return tl::unexpected(io_failure("failed to open the folder", shown, errno));
    return UniqueFd(fd);
}

bool is_empty_folder(int fd) {
    UniqueFd listed(::dup(fd));
    if (!listed)
        return false;
    const platform::OpenDirectory folder(::fdopendir(listed.get()));
    if (!folder)
        return false;
    static_cast<void>(listed.release()); // the folder owns it now
    bool empty = true;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    return empty;
}

// The folder of each namespace, by label; the root's descriptor too.
struct Folders {
    UniqueFd root;
    std::map<dat::ResourceNamespace, UniqueFd> of_namespace;
};

// Where a folder lies: two names that the file system takes for one folder (on one that does
// not tell upper from lower case, say) give the same node.
using Node = platform::FileNode;

tl::expected<Node, ErrorChain> node_of(int fd, const fs::path& shown) {
    const auto identity = platform::identity_of_descriptor(fd);
    if (!identity)
        return tl::unexpected(io_failure("failed to examine the folder", shown, errno));
    return identity->node();
}

// A folder that the run writes in or below: its path as shown, and the namespace that needs it.
struct NeededFolder {
    fs::path shown;
    const dat::ResourceNamespace* namespace_;
};

constexpr std::string_view kNamesTakenForOne =
    "this file system (one that does not tell upper from lower case, say)";

// The folders that the run needs, by node, as make_folders opened them.
struct FolderNodes {
    std::map<Node, NeededFolder> opened; // every folder, the first that needed it
    std::map<dat::ResourceNamespace, Node> of_namespace;
    std::set<Node> holding_folders; // the folders that hold one of them
};

// Refuses an entry file whose name the file system takes for one of the run's folders: the
// file would replace the folder, or fail to. Only a folder that holds others can hold such a
// name, so the files of the other folders are not looked at.
tl::expected<void, ErrorChain> refuse_files_that_are_folders(const fs::path& dir,
                                                             const Items& items,
                                                             const Folders& folders,
                                                             const FolderNodes& nodes) {
    const dat::ResourceNamespace* last = nullptr;
    int folder = -1; // the descriptor of `last`'s folder when it holds folders, else -1
    for (const Item& item : items) {
        if (item.namespace_ != last) {
            last = item.namespace_;
            folder = nodes.holding_folders.contains(nodes.of_namespace.at(*last))
                         ? folders.of_namespace.at(*last).get()
                         : -1;
        }
        if (folder < 0)
            continue;
        const std::string relative = entry_path(item.namespace_->as_str(), item.file_id);
        const std::string name = relative.substr(relative.rfind('/') + 1);
        const auto identity = platform::identity_in_folder(folder, name.c_str());
        if (!identity)
            continue;
        const auto found = nodes.opened.find(identity->node());
        if (found == nodes.opened.end())
            continue;
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "refusing to extract into {}: the file of {}, {}, would be the folder {} that the "
            "namespace {} needs, as they are one on {}",
            platform::display_path(dir),
            format_resource_key(item.namespace_->as_str(), item.file_id),
            platform::display_path(dir / relative), platform::display_path(found->second.shown),
            found->second.namespace_->as_str(), kNamesTakenForOne)));
    }
    return {};
}

// Makes and opens the folder of each namespace. Refuses, before any file is written, two
// namespaces whose folders are one, and an entry file whose name is one of the folders.
tl::expected<Folders, ErrorChain> make_folders(const fs::path& dir, const Items& items,
                                               bool force) {
    std::error_code ignored;
    fs::create_directory(dir, ignored);
    Folders folders;
    folders.root = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folders.root.get() < 0)
        return tl::unexpected(io_failure("failed to open the folder", dir, errno));
    if (!force && !is_empty_folder(folders.root.get()))
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "refusing to extract into {}: it is not empty (pass --force to write into it)",
            platform::display_path(dir))));
    auto root_node = node_of(folders.root.get(), dir);
    if (!root_node)
        return tl::unexpected(std::move(root_node.error()));
    FolderNodes nodes;
    std::map<Node, NeededFolder> namespace_at; // the namespace whose folder lies there
    for (const Item& item : items) {
        if (folders.of_namespace.contains(*item.namespace_))
            continue;
        // entry_path's folders, one level at a time, from the root.
        const std::string path = entry_path(item.namespace_->as_str(), 0);
        UniqueFd parent(::dup(folders.root.get()));
        Node parent_node = *root_node;
        fs::path shown = dir;
        for (std::size_t start = 0, slash; (slash = path.find('/', start)) != std::string::npos;
             start = slash + 1) {
            const std::string part = path.substr(start, slash - start);
            shown /= part;
            auto folder = open_folder(parent.get(), part, shown);
            if (!folder)
                return tl::unexpected(std::move(folder.error()));
            auto node = node_of(folder->get(), shown);
            if (!node)
                return tl::unexpected(std::move(node.error()));
            nodes.holding_folders.insert(parent_node);
            nodes.opened.try_emplace(*node, NeededFolder{shown, item.namespace_});
            parent = std::move(*folder);
            parent_node = *node;
        }
        if (const auto [at, inserted] =
                namespace_at.try_emplace(parent_node, NeededFolder{shown, item.namespace_});
            !inserted)
            return tl::unexpected(ErrorChain::msg(fmt::format(
                "refusing to extract into {}: the namespaces {} and {} would share one folder, as "
                "{} and {} are one on {}",
                platform::display_path(dir), at->second.namespace_->as_str(),
                item.namespace_->as_str(), platform::display_path(at->second.shown),
                platform::display_path(shown), kNamesTakenForOne)));
        nodes.of_namespace.emplace(*item.namespace_, parent_node);
        folders.of_namespace.emplace(*item.namespace_, std::move(parent));
    }
    if (auto refused = refuse_files_that_are_folders(dir, items, folders, nodes); !refused)
        return tl::unexpected(std::move(refused.error()));
    return folders;
}

// Refuses to start when the file system cannot hold what the files will take: before
// anything is made, `dir` too, so the file system asked is that of its nearest folder that
// exists.
tl::expected<void, ErrorChain> check_free_space(const fs::path& dir, const Items& items, bool raw,
                                                std::uint64_t manifest_bytes) {
    fs::path existing = dir;
    std::error_code error;
    while (!fs::exists(existing, error) && existing.has_relative_path())
        existing = existing.parent_path();
    if (existing.empty())
        existing = ".";
    struct statvfs status {};
    if (::statvfs(existing.c_str(), &status) != 0)
        return tl::unexpected(io_failure("failed to examine the file system of", dir, errno));
    const std::uint64_t block = status.f_frsize > 0 ? status.f_frsize : 4096;
    const auto blocks_of = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
    std::uint64_t needed = blocks_of(manifest_bytes);
    for (const Item& item : items)
        needed += blocks_of(file_size(item, raw));
    const std::uint64_t free = std::uint64_t{status.f_bavail} * block;
    if (needed > free)
        return tl::unexpected(ErrorChain::msg(
            fmt::format("extracting needs {} bytes, and the file system of {} has {} free", needed,
                        platform::display_path(dir), free)));
    return {};
}

// Writes what `fill` writes into the file it is given as `name` in `folder`, a folder of the
// tree, which the run owns: under a temporary name that nobody can predict, then renamed, which
// replaces whatever lies under the name (a file, a symbolic link, a FIFO) instead of opening or
// following it; a `fill` that fails leaves nothing. Not flushed one by one: the manifest,
// written after every file, stands for the tree.
using FileFill = std::function<tl::expected<void, IoError>(platform::OutputFile& file)>;
tl::expected<void, IoError> write_entry_file(int folder, const std::string& name,
                                             const FileFill& fill) {
    auto file = platform::OutputFile::create_in(folder, name,
                                                {.durable = false, .folder_outlives_file = true});
    if (!file)
        return tl::unexpected(file.error());
    if (auto written = fill(*file); !written)
        return written;
    return file->commit();
}

// The files, on worker threads; the failure of the first item that failed, if any. Throws
// std::bad_alloc when memory ran out on any thread.
std::optional<ErrorChain> write_files(std::span<const MountedArchive> archives, const Items& items,
                                      const Folders& folders, const fs::path& dir,
                                      const ExtractOptions& options, ExtractSummary& summary) {
    std::mutex mutex;
    std::optional<std::pair<std::size_t, ErrorChain>> first_failure;
    std::atomic<bool> failed{false};
    const auto fail = [&](std::size_t i, ErrorChain error) {
        const std::lock_guard lock(mutex);
        if (!first_failure || i < first_failure->first)
            first_failure.emplace(i, std::move(error));
        failed = true;
    };
    std::atomic<std::uint64_t> bytes{0};
    // Set by a worker that ran out of memory, which it cannot report without memory: the
    // caller's thread reports it once the workers are done.
    std::atomic<bool> out_of_memory{false};
    const unsigned jobs = platform::workers(options.jobs);
    const bool ran = platform::parallel_for(items.size(), jobs, [&](std::size_t i) {
        if (failed)
            return;
        const Item& item = items[i];
        try {
            const std::string relative = entry_path(item.namespace_->as_str(), item.file_id);
            const std::string name = relative.substr(relative.rfind('/') + 1);
            // The data goes to the file a window at a time as it is read. Data that cannot be
            // read at all fails before the file is made; a failure to read it later is told
            // apart from one to write it.
            dat::EntryReader reader;
            reader.start(*archives[item.archive].reader, item.entry,
                         options.raw ? dat::EntryReader::Form::payload
                                     : dat::EntryReader::Form::data);
            auto piece = next_piece_or_throw(reader);
            std::optional<dat::DatError> unreadable;
            std::uint64_t copied = 0;
            tl::expected<void, IoError> written;
            if (!piece)
                unreadable = std::move(piece.error());
            else
                written = write_entry_file(
                    folders.of_namespace.at(*item.namespace_).get(), name,
                    [&](platform::OutputFile& file) -> tl::expected<void, IoError> {
                        for (;; piece = next_piece_or_throw(reader)) {
                            if (!piece) {
                                unreadable = std::move(piece.error());
                                return tl::unexpected(IoError::from_errno(EIO));
                            }
                            if (piece->empty())
                                return {};
                            if (auto wrote = file.write(*piece); !wrote)
                                return wrote;
                            copied += piece->size();
                        }
                    });
            if (unreadable) {
                fail(i,
                     ErrorChain::from_links(
                         fmt::format("failed to read {} from {}",
                                     format_resource_key(item.namespace_->as_str(), item.file_id),
                                     platform::display_path(archives[item.archive].path)),
                         {unreadable->text()}));
                return;
            }
            if (!written) {
                fail(i, ErrorChain::from_links(fmt::format("failed to write {}",
                                                           platform::display_path(dir / relative)),
                                               {written.error().text()}));
                return;
            }
            bytes += copied;
            if (options.progress != nullptr) {
                options.progress->add_units(1);
                options.progress->add_bytes(copied);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            failed = true;
        }
    });
    if (out_of_memory || !ran)
        throw std::bad_alloc(); // reported by extract_content, which catches it
    summary.files = items.size();
    summary.bytes = bytes;
    if (first_failure)
        return std::move(first_failure->second);
    return std::nullopt;
}

// The namespaces that the archives declare and that no item lies in, by label: the mount
// order counts them, so the manifest records them for pack to declare. A tree of some of the
// keys records them too, every namespace of the content but those of its keys: packed, it is
// meant to go back among the content's archives, where an archive of fewer namespaces would
// mount after them all.
std::vector<std::string> namespaces_without_items(std::span<const MountedArchive> archives,
                                                  const Items& items) {
    std::set<dat::ResourceNamespace> with_items;
    for (const Item& item : items)
        with_items.insert(*item.namespace_);
    return namespaces_without_files(archives, [&](const dat::ResourceNamespace& namespace_) {
        return with_items.contains(namespace_);
    });
}

// The manifest at the tree's root, in place of the one that lies there, if any: the lines of
// `declared` and `items`, after the mark of a tree that is not whole when `partial`.
tl::expected<void, ErrorChain> write_manifest(std::span<const MountedArchive> archives,
                                              const Items& items,
                                              const std::vector<std::string>& declared, bool raw,
                                              bool partial, int root, const fs::path& dir) {
    // Made in the tree as its files are: whatever lies under the manifest's name is replaced,
    // never opened or followed.
    const fs::path path = dir / kManifestName;
    auto file = platform::OutputFile::create_in(root, kManifestName, {.durable = true});
    if (!file)
        return tl::unexpected(io_failure("failed to create", path, file.error()));
    std::string lines = partial ? partial_tree_line() + '\n' : std::string();
    std::vector<std::string> shown; // each archive's path, display form
    for (const MountedArchive& archive : archives)
        shown.push_back(platform::display_path(archive.path));
    for (const std::string& namespace_ : declared) {
        lines += declared_namespace_line(namespace_);
        lines += '\n';
    }
    for (std::size_t i = 0; i <= items.size(); ++i) {
        if (i < items.size()) {
            const Item& item = items[i];
            lines += manifest_line(
                extracted_file_record(item.namespace_->as_str(), item.file_id, item.entry, raw,
                                      archives[item.archive].name(), shown[item.archive]));
            lines += '\n';
        }
        if (lines.size() >= (std::size_t{1} << 20) || (i == items.size() && !lines.empty())) {
            const auto bytes =
                std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size());
            if (auto written = file->write(bytes); !written)
                return tl::unexpected(io_failure("failed to write", path, written.error()));
            lines.clear();
        }
    }
    if (auto committed = file->commit(); !committed)
        return tl::unexpected(io_failure("failed to write", path, committed.error()));
    return {};
}

// The manifest of a tree that is not whole yet: the mark alone, written as the whole one is.
tl::expected<void, ErrorChain> write_partial_mark(std::span<const MountedArchive> archives,
                                                  int root, const fs::path& dir) {
    return write_manifest(archives, Items{}, {}, false, true, root, dir);
}

tl::expected<ExtractSummary, ErrorChain> extract(std::span<const MountedArchive> archives,
                                                 const fs::path& dir,
                                                 const ExtractOptions& options) {
    Winners winners(archives, options.winners_from);
    list_merged_or_throw(archives, options.filter, winners);
    if (winners.failure)
        return tl::unexpected(std::move(*winners.failure));
    const Items& items = winners.items;
    if (options.progress != nullptr) {
        options.progress->add_units_total(items.size());
        std::uint64_t bytes = 0;
        for (const Item& item : items)
            bytes += file_size(item, options.raw);
        options.progress->add_bytes_total(bytes);
    }
    // The content's namespaces count in the mount order even when no key of the tree lies in
    // them, whether the tree holds every key or some of them.
    const std::vector<std::string> declared = namespaces_without_items(archives, items);
    std::uint64_t manifest_bytes = 0;
    for (const std::string& namespace_ : declared)
        manifest_bytes += 40 + 6 * namespace_.size();
    for (const Item& item : items)
        manifest_bytes += 240 + 2 * entry_path(item.namespace_->as_str(), item.file_id).size() +
                          2 * archives[item.archive].path.size();
    if (auto room = check_free_space(dir, items, options.raw, manifest_bytes); !room)
        return tl::unexpected(std::move(room.error()));
    auto folders = make_folders(dir, items, options.force);
    if (!folders)
        return tl::unexpected(std::move(folders.error()));
    // Until every file is in place the manifest says that the tree is not whole, in place of
    // an earlier tree's too: a run that fails or is ended from here on leaves a tree that pack
    // refuses.
    if (auto marked = write_partial_mark(archives, folders->root.get(), dir); !marked)
        return tl::unexpected(std::move(marked.error()));
    ExtractSummary summary;
    if (auto failure = write_files(archives, items, *folders, dir, options, summary))
        return tl::unexpected(std::move(*failure));
    if (auto written =
            write_manifest(archives, items, declared, options.raw, false, folders->root.get(), dir);
        !written)
        return tl::unexpected(std::move(written.error()));
    return summary;
}

} // namespace

std::uint64_t extracted_file_size(const dat::QraEntry& entry, bool raw) {
    return raw || !entry.compressed() ? entry.comp_size : entry.size;
}

ManifestRecord extracted_file_record(std::string_view namespace_, std::uint32_t file_id,
                                     const dat::QraEntry& entry, bool raw,
                                     std::string_view archive_name, std::string archive_path) {
    return {.key = {std::string(namespace_), file_id},
            .file = entry_path(namespace_, file_id),
            .flags = entry.flags,
            .type_id = entry.type_id,
            .storage_id = entry.storage_id,
            .reserved = entry.reserved,
            .raw = raw,
            .size = entry.size,
            .archive = std::string(archive_name),
            .archive_path = std::move(archive_path)};
}

std::vector<std::string>
namespaces_without_files(std::span<const MountedArchive> archives,
                         const std::function<bool(const dat::ResourceNamespace&)>& has_files) {
    std::set<dat::ResourceNamespace> declared;
    for (const MountedArchive& archive : archives)
        for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
            if (!has_files(span.namespace_))
                declared.insert(span.namespace_);
    std::vector<std::string> labels;
    for (const dat::ResourceNamespace& namespace_ : declared)
        labels.emplace_back(namespace_.as_str());
    return labels;
}

tl::expected<ExtractSummary, ErrorChain> extract_content(std::span<const MountedArchive> archives,
                                                         const fs::path& dir,
                                                         const ExtractOptions& options) {
    return platform::reporting_out_of_memory(
        [&] { return fmt::format("failed to extract into {}", platform::display_path(dir)); },
        [&] { return extract(archives, dir, options); });
}

} // namespace quellmar::toolkit
