// SPDX-License-Identifier: MIT
#include "quellmar/content/archive_set.hpp"

#include "mount/descriptor_budget.hpp"
#include "mount/descriptor_exhaustion.hpp"
#include "mount/path_rules.hpp"
#include "quellmar/platform/descriptor_reserve.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/open_directory.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <set>

namespace quellmar::content {

namespace fs = std::filesystem;
namespace logging = platform::logging;
using platform::display_path;
using platform::ErrorChain;

namespace {

// Turns a path into a list of archive paths, opens those archives and puts them in mount order.
// list_archives tells a directory from a single file, and its ArchiveList goes to
// open_archive_set, which opens the one file or hands a directory to open_directory_archives,
// where the readers may share a descriptor pool. A damaged archive, or one without namespaces, is
// skipped with a report in a directory but fails a single mount. The order comes from
// mounts_before, which sort_in_mount_order applies to open archives and check_mounts_first to an
// archive about to be written.
bool has_qra_extension(std::string_view path) {
    const auto extension = path_rules::extension(path);
    return extension && *extension == "qra";
}

// Why a directory entry whose name looks like an archive's is not mounted, or none when the
// name does not look like one: its name ends in ".qra" in any case, and either the extension
// is "qra" in another case or nothing comes before the ".qra".
std::optional<std::string> look_alike_reason(std::string_view name) {
    // Must stay in lower case: the comparison below lowers only the characters of the name.
    constexpr std::string_view kSuffix = ".qra";
    // A shorter name would make the subtraction below wrap around and substr throw.
    if (name.size() < kSuffix.size())
        return std::nullopt;
    const std::string_view tail = name.substr(name.size() - kSuffix.size());
    // The cast is needed because std::tolower is undefined for the negative values that a plain
    // char can hold.
    if (!std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
        return std::nullopt;
    // list_directory_archives asks only about names that is_archive_name refused, so "Base.QRA"
    // arrives here and gives "extension QRA, not qra", while "base.qra" does not.
    const auto extension = path_rules::extension(name);
    if (!extension)
        return std::string("no name before the extension");
    return fmt::format("extension {}, not qra", platform::display_path(std::string(*extension)));
}

// Tells `on_skipped` what a mount leaves out, or without it writes a warning record; the text
// is built only when it is told or written.
template <typename... Args>
void report_skipped(const SkippedArchiveReport& on_skipped, fmt::format_string<Args...> format,
                    Args&&... args) {
    if (on_skipped)
        on_skipped(fmt::format(format, std::forward<Args>(args)...));
    else
        logging::log(kRepositoryLogTarget, logging::Level::Warn, format,
                     std::forward<Args>(args)...);
}

// One warning for the entries of `dir` whose names look like archives' but are not mounted.
void report_look_alikes(const fs::path& dir, std::vector<std::string>& entries,
                        const SkippedArchiveReport& on_skipped) {
    if (entries.empty())
        return;
    // readdir gives names in no set order; sorted, the same entries give the same warning.
    std::sort(entries.begin(), entries.end());
    report_skipped(on_skipped, "Skipped {} {} of {} that {} not {} by {} name: {}", entries.size(),
                   entries.size() == 1 ? "entry" : "entries", display_path(dir),
                   entries.size() == 1 ? "is" : "are",
                   entries.size() == 1 ? "an archive" : "archives",
                   entries.size() == 1 ? "its" : "their", fmt::join(entries, ", "));
}

// The code comes as an argument so that errno is read at the call, before the formatting here can
// change it.
ErrorChain listing_failure(const fs::path& dir, int code) {
    return ErrorChain::msg(fmt::format("Could not enumerate QRA archives under {}: {}",
                                       display_path(dir),
                                       platform::IoError::from_errno(code).text()));
}

// Whether the two paths name the same directory, compared as files (device and inode); an
// empty path is the working directory.
bool same_directory(const fs::path& a, const fs::path& b) {
    // The parent path of a bare file name such as "base.qra" is empty, which is why an empty path
    // has to stand for ".".
    const fs::path here = ".";
    const fs::path& first = a.empty() ? here : a;
    // One directory check is enough: whatever is the same file as a directory is that directory.
    return platform::is_directory(first) && platform::same_file(first, b.empty() ? here : b);
}

// The result holds views, not copies, so use it only while the reader lives.
std::vector<std::string_view> namespace_labels(const dat::QraReader& reader) {
    std::vector<std::string_view> labels;
    labels.reserve(reader.namespace_spans().size());
    for (const auto& span : reader.namespace_spans())
        labels.push_back(span.namespace_.as_str());
    return labels;
}

void log_mounted(const MountedArchive& archive) {
    // The labels are gathered only for a record that is written.
    if (!logging::enabled(kRepositoryLogTarget, logging::Level::Info))
        return;
    // fmt::join keeps a view of the temporary vector of labels, which lives until this whole call
    // has returned.
    logging::log(kRepositoryLogTarget, logging::Level::Info,
                 "Mounted content source {} with namespaces [{}]",
                 platform::DisplayPath{archive.path},
                 fmt::join(namespace_labels(*archive.reader), ", "));
}

// Here there is nothing to fall back on, so an archive that a directory mount would skip is an
// error. No pool is set up for the one file.
[[nodiscard]] tl::expected<std::vector<MountedArchive>, ErrorChain>
open_single_archive(const ArchiveList& list) {
    // Needs at least one path; list_archives puts exactly one into a list that is not a
    // directory's.
    const std::string& path = list.paths.front();
    auto reader = dat::QraReader::open(path);
    if (!reader)
        return tl::unexpected(archive_open_failure(path, reader.error()));
    if (reader->namespace_spans().empty())
        return tl::unexpected(ErrorChain::msg(
            fmt::format("QRA archive {} exposes no namespaces.", display_path(path))));
    std::vector<MountedArchive> archives;
    archives.push_back({path, std::make_shared<const dat::QraReader>(std::move(*reader))});
    log_mounted(archives.front());
    return archives;
}

// A directory's archives while they are being opened, with their readers still to be shared.
struct Opened {
    // Points into the paths of the ArchiveList, which must stay unchanged while this is in use.
    const std::string* path = nullptr;
    // Not const, since share_all may still have to put the reader into a pool that is made halfway
    // through the mount.
    std::shared_ptr<dat::QraReader> reader;
};

// An archive that holds none of the namespaces of the lookups planned is read by none of them:
// when the files cannot all stay open, its file is the first to be closed.
[[nodiscard]] dat::DescriptorPool::Prospect prospect_of(const dat::QraReader& reader,
                                                        const dat::ReadAhead& plan) {
    // With lookups planned in namespaces a and b, an archive that holds only c is spare and one
    // that holds b is wanted. A plan that reads whole indexes, or that names no lookup, gives no
    // ground to call an archive spare.
    if (plan.whole_index || plan.lookups.empty() ||
        std::any_of(plan.lookups.begin(), plan.lookups.end(), [&](const dat::ResourceKey& key) {
            return reader.has_namespace(key.namespace_);
        }))
        return dat::DescriptorPool::Prospect::wanted;
    return dat::DescriptorPool::Prospect::spare;
}

// Puts every archive opened so far into `pool`; false when memory ran short.
[[nodiscard]] bool share_all(std::vector<Opened>& opened,
                             const std::shared_ptr<dat::DescriptorPool>& pool,
                             const dat::ReadAhead& plan) {
    // Stops at the first failure and leaves the earlier archives in the pool; the caller then
    // gives up the whole mount, so nothing is undone here.
    for (Opened& archive : opened)
        if (!archive.reader->share_descriptors(pool, *archive.path,
                                               prospect_of(*archive.reader, plan)))
            return false;
    return true;
}

// Takes the paths in list order and returns the usable archives in mount order. Each archive is
// kept, or skipped with a report, or ends the mount when descriptors or memory run out. `pool`
// stays null for as long as every archive keeps its own file open.
[[nodiscard]] tl::expected<std::vector<MountedArchive>, ErrorChain>
open_directory_archives(const ArchiveList& list, const MountOptions& options) {
    std::vector<Opened> opened;
    std::shared_ptr<dat::DescriptorPool> pool = descriptor_pool_for(
        list.paths.size(), options.archives_open_elsewhere, options.descriptor_limit);
    // While every usable archive stays open, a large directory can take every descriptor left.
    // A pool gives its own back instead.
    platform::DescriptorReserve reserve;
    if (pool)
        reserve.release();
    dat::QraOpenQueue queue(list.paths, options.read_ahead);
    for (const std::string& path : list.paths) {
        // Must run exactly once per path, ahead of every `continue`: the queue's results are
        // matched to `path` only by their order.
        auto reader = std::move(*queue.next());
        if (!reader && reader.error().is_out_of_file_descriptors()) {
            // Without a pool, more descriptors were in use than planned for: from here on the
            // archives share half of those that they hold. A pool makes room from its own.
            if (!pool) {
                // Given back before the archive is tried again, so that the retry can use these
                // descriptors.
                reserve.release();
                // Counts only the archives kept so far: with 1000 of them the pool holds 500.
                pool = pool_after_running_out(opened.size());
                // The archives opened before the pool existed must join it too, or it would have
                // nothing to close when the next open fails.
                if (!share_all(opened, pool, options.read_ahead))
                    return tl::unexpected(
                        archive_open_failure(path, platform::IoError::out_of_memory()));
            }
            // The queue has already moved past this path, so the archive is opened again here,
            // directly and by way of the pool.
            reader = open_in_pool(path, pool);
        }
        // Still true only when the pool had nothing left to close, so no further retry can help.
        if (!reader && reader.error().is_out_of_file_descriptors()) {
            // Descriptors are given back before the error is built, so that building and reporting
            // it does not itself run at the limit.
            opened.clear();
            reserve.release();
            return tl::unexpected(descriptor_exhaustion_error(list.shown, list.paths.size(),
                                                              reader.error().path_failure().source,
                                                              options.archives_open_elsewhere));
        }
        // Want of memory says nothing about this archive, so skipping it would quietly leave out
        // content that may be sound. The mount ends instead.
        if (!reader && reader.error().is_out_of_memory())
            return tl::unexpected(archive_open_failure(path, reader.error()));
        // What remains concerns this archive alone, so the others are still mounted.
        if (!reader) {
            report_skipped(options.on_skipped, "Could not open QRA archive {}: {}",
                           platform::DisplayPath{path}, reader.error().text());
            continue;
        }
        if (reader->namespace_spans().empty()) {
            report_skipped(options.on_skipped,
                           "Skipping QRA archive {} because it exposes no namespaces",
                           platform::DisplayPath{path});
            continue;
        }
        // A reader that came from open_in_pool was shared there without a prospect; this call
        // passes the one worked out from the read-ahead plan.
        if (pool)
            if (auto shared =
                    reader->share_descriptors(pool, path, prospect_of(*reader, options.read_ahead));
                !shared)
                return tl::unexpected(archive_open_failure(path, shared.error()));
        opened.push_back({&path, std::make_shared<dat::QraReader>(std::move(*reader))});
    }
    std::vector<MountedArchive> archives;
    archives.reserve(opened.size());
    for (Opened& archive : opened)
        archives.push_back({*archive.path, std::move(archive.reader)});
    // Until here the archives are in the order of the list, which for a directory is whatever
    // readdir gave. Logging after the sort makes the records follow the mount order.
    sort_in_mount_order(archives);
    for (const MountedArchive& archive : archives)
        log_mounted(archive);
    return archives;
}

} // namespace

// Chooses entries by name alone and leaves the paths unsorted, since the order depends on
// namespaces that are known only once the archives are open.
tl::expected<std::vector<std::string>, ErrorChain>
list_directory_archives(const fs::path& dir, const SkippedArchiveReport& on_skipped) {
    const platform::OpenDirectory listing = platform::open_directory(dir);
    if (!listing)
        return tl::unexpected(listing_failure(dir, errno));
    // Kept as plain strings: a std::filesystem::path also keeps its parsed components, which
    // for thousands of archives is most of the memory that mounting uses.
    const std::string prefix = (dir / "").native();
    std::vector<std::string> paths;
    std::vector<std::string> look_alikes;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is reset before every call because the work on the previous entry may have set it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            // A listing cut short would mount part of the content as if it were all of it.
            if (errno != 0)
                return tl::unexpected(listing_failure(dir, errno));
            break;
        }
        // A view into the entry, good only until the next readdir, so whatever is kept below is
        // copied.
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The prefix ends in a separator, as "packs" became "packs/", so adding the entry's name
        // gives "packs/base.qra".
        if (is_archive_name(name))
            paths.push_back(prefix + entry->d_name);
        else if (auto reason = look_alike_reason(name))
            look_alikes.push_back(fmt::format("{} ({})", display_path(std::string(name)), *reason));
    }
    // Reached only after a complete listing; one that fails returns its error without this
    // warning.
    report_look_alikes(dir, look_alikes, on_skipped);
    return paths;
}

// A path that already ends in ".qra" is returned without a look at the disk, so a missing file
// shows up only when it is opened. For "packs/base" the file "packs/base.qra" must exist.
tl::expected<std::string, ErrorChain> resolve_archive_path(const fs::path& path) {
    if (has_qra_extension(path.native()))
        return path.native();
    std::string archive = path_rules::with_extension(path.native(), "qra");
    if (!platform::exists(archive))
        return tl::unexpected(ErrorChain::msg(
            fmt::format("Could not resolve an QRA archive from {}.", display_path(path))));
    return archive;
}

tl::expected<ArchiveList, ErrorChain> list_archives(const fs::path& path,
                                                    const SkippedArchiveReport& on_skipped) {
    // Asked before the extension is looked at, so a directory named "old.qra" is listed as a
    // directory.
    if (platform::is_directory(path)) {
        auto paths = list_directory_archives(path, on_skipped);
        if (!paths)
            return tl::unexpected(std::move(paths.error()));
        return ArchiveList{display_path(path), true, std::move(*paths)};
    }
    auto archive = resolve_archive_path(path);
    if (!archive)
        return tl::unexpected(std::move(archive.error()));
    // Made before the path is moved out of `archive` below.
    std::string shown = display_path(*archive);
    return ArchiveList{std::move(shown), false, {std::move(*archive)}};
}

bool is_archive_name(std::string_view name) {
    return has_qra_extension(name);
}

// Falls back to the path as given when it cannot be resolved, so the caller gets no error, and the
// path returned need not exist.
std::string archive_file_path(const fs::path& path) {
    auto archive = resolve_archive_path(path);
    return archive ? std::move(*archive) : path.native();
}

// An archive with 3 namespaces named "z.qra" comes before one with 2 named "a.qra"; with 2 each,
// "a.qra" comes before "b.qra". Names compare byte by byte, so capitals precede small letters. Two
// equal pairs give false both ways, as std::stable_sort requires.
bool mounts_before(std::size_t namespaces, std::string_view name, std::size_t other_namespaces,
                   std::string_view other_name) {
    if (namespaces != other_namespaces)
        return namespaces > other_namespaces;
    return name < other_name;
}

std::vector<std::string> declared_namespaces(std::span<const MountedArchive> archives) {
    // The set drops labels that several archives declare and sorts the rest. It holds views, which
    // become strings of their own on return.
    std::set<std::string_view> labels;
    for (const MountedArchive& archive : archives)
        for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
            labels.insert(span.namespace_.as_str());
    return {labels.begin(), labels.end()};
}

// Succeeds only if the new archive would mount before every one of `archives`; the first that
// stands in the way gives the error. A new "m.qra" with 3 namespaces passes beside "z.qra" with 3
// but is refused beside "a.qra" with 3.
tl::expected<void, ErrorChain> check_mounts_first(std::span<const MountedArchive> archives,
                                                  const fs::path& path, std::size_t namespaces,
                                                  const MountFirstWords& words) {
    const std::string name = path.filename().string();
    for (const MountedArchive& archive : archives) {
        // Among them it would replace the archive of its name, whatever it declares.
        if (name == archive.name())
            return tl::unexpected(ErrorChain::msg(
                fmt::format("refusing to write {}: beside {} it would take the place of {}",
                            display_path(path), words.content, display_path(archive.path))));
        const std::size_t theirs = archive.reader->namespace_spans().size();
        if (mounts_before(namespaces, name, theirs, archive.name()))
            continue;
        if (theirs > namespaces)
            return tl::unexpected(ErrorChain::msg(fmt::format(
                "refusing to write {}: beside {} it would mount after {}, which declares more "
                "namespaces ({}, against {})",
                display_path(path), words.content, display_path(archive.path), theirs,
                namespaces)));
        // The counts are equal here, since fewer would have passed above, and equal names were
        // refused earlier, so the other name sorts strictly first.
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "refusing to write {}: beside {} it would mount after {}, which declares as many "
            "namespaces ({}) and whose name sorts first; give {} a name that sorts before {}",
            display_path(path), words.content, display_path(archive.path), theirs, words.archive,
            archive.name())));
    }
    return {};
}

void sort_in_mount_order(std::vector<MountedArchive>& archives) {
    // Each archive's rank is found once: with tens of thousands of archives, finding the name
    // in the path at every comparison costs more than the sort.
    struct Rank {
        std::size_t namespaces;
        // A view into the path of the archive at `index`, so the archives must not be moved until
        // the sort is over.
        std::string_view name;
        std::size_t index;
    };
    std::vector<Rank> ranks;
    ranks.reserve(archives.size());
    for (std::size_t i = 0; i < archives.size(); ++i)
        ranks.push_back({archives[i].reader->namespace_spans().size(), archives[i].name(), i});
    // Archives that tie keep their order.
    std::stable_sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
        return mounts_before(a.namespaces, a.name, b.namespaces, b.name);
    });
    // From here on only `index` is read, as moving an archive can invalidate the name in its rank.
    // Indices 2, 0, 1 take archives[2], archives[0] and archives[1] in turn, each moved once.
    std::vector<MountedArchive> sorted;
    sorted.reserve(archives.size());
    for (const Rank& rank : ranks)
        sorted.push_back(std::move(archives[rank.index]));
    archives = std::move(sorted);
}

tl::expected<std::vector<MountedArchive>, ErrorChain>
open_archive_set(const ArchiveList& list, const MountOptions& options) {
    // Checked before opening so that an empty directory and one whose archives all fail give
    // different messages. Without require_archives both give an empty vector, not an error.
    if (list.directory && list.paths.empty() && options.require_archives)
        return tl::unexpected(no_archive_error(list));
    if (!list.directory)
        return open_single_archive(list);
    auto archives = open_directory_archives(list, options);
    // The list has at least one path here, because an empty one with require_archives set has
    // already returned.
    if (archives && archives->empty() && options.require_archives)
        return tl::unexpected(ErrorChain::msg(
            list.paths.size() == 1
                ? fmt::format("The QRA archive under {} could not be mounted.", list.shown)
                : fmt::format("None of the {} QRA archives under {} could be mounted.",
                              list.paths.size(), list.shown)));
    return archives;
}

// Looks only at the name and the parent directory, so the file itself need not exist yet. The
// messages say "it" and do not name `path`.
tl::expected<void, ErrorChain> check_mounted_beside(const MountedContent& content,
                                                    const fs::path& path) {
    const std::string shown_directory = display_path(content.directory);
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !is_archive_name(name))
        return tl::unexpected(ErrorChain::msg(
            fmt::format("its extension is not \"qra\", and a mount of {} takes no other file",
                        shown_directory)));
    // Compared as files, so a link to the directory or another spelling of it passes.
    if (!same_directory(path.parent_path(), content.directory)) {
        if (content.directory_mounted)
            return tl::unexpected(ErrorChain::msg(
                fmt::format("it does not lie directly in {}, so a mount of {} does not take it",
                            shown_directory, shown_directory)));
        return tl::unexpected(ErrorChain::msg(
            fmt::format("it does not lie beside {} in {}, so no mount takes the two together",
                        content.mounted_from, shown_directory)));
    }
    return {};
}

// Gives the archives as a mount would have them with `added` in place, using the reader handed
// over and not opening `path`. `added` must not be null.
tl::expected<std::vector<MountedArchive>, ErrorChain>
mount_beside(const MountedContent& content, const fs::path& path,
             std::shared_ptr<const dat::QraReader> added, const MountOptions& options) {
    if (auto beside = check_mounted_beside(content, path); !beside)
        return tl::unexpected(std::move(beside.error()));
    if (added->namespace_spans().empty())
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "QRA archive {} exposes no namespaces, so a mount skips it", display_path(path))));
    const std::string name = path.filename().native();
    std::vector<MountedArchive> archives;
    // The archives are already open, so the copies are taken from the content. One of the same
    // name is left out, since `added` takes its place.
    if (content.directory_mounted) {
        for (const MountedArchive& archive : content.archives)
            if (archive.name() != name)
                archives.push_back(archive);
    } else {
        // Only one file was mounted, so its neighbours are still to be opened, and that file is
        // opened again with them unless it bears the new name.
        auto paths = list_directory_archives(content.directory, options.on_skipped);
        if (!paths)
            return tl::unexpected(std::move(paths.error()));
        // Removed before the opening, so that the file being replaced costs no descriptor and
        // cannot fail the mount.
        std::erase_if(*paths,
                      [&](const std::string& listed) { return archive_file_name(listed) == name; });
        auto opened =
            open_archive_set({display_path(content.directory), true, std::move(*paths)}, options);
        if (!opened)
            return tl::unexpected(std::move(opened.error()));
        archives = std::move(*opened);
    }
    archives.push_back({path.native(), std::move(added)});
    // `added` was put at the end and finds its place only through this sort.
    sort_in_mount_order(archives);
    return archives;
}

ErrorChain no_archive_error(const ArchiveList& list) {
    return ErrorChain::msg(fmt::format("No QRA archive found under {}.", list.shown));
}

ErrorChain archive_open_failure(std::string_view path, const dat::DatError& error) {
    return ErrorChain::msg(fmt::format("Could not open QRA archive {}: {}",
                                       platform::DisplayPath{path}, error.text()));
}

} // namespace quellmar::content
