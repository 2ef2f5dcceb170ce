/*
 * Mounts QRA archives, either one by its path or those a directory holds, as an ordered list of
 * readers, and reads the chat pose table through that list. A directory is listed, its archives
 * are opened in listing order, and the usable ones are sorted before they are mounted, so the
 * final order does not depend on the listing. Mounting fills two lists in step, the sources and
 * their paths, which the repository takes over with the text that names the mount in errors. A
 * single archive that cannot be used fails its mount, whereas a directory mount skips most such
 * archives with a warning.
 */
#include "quellmar/content/repository.hpp"

#include "descriptor_exhaustion.hpp"
#include "path_rules.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/platform/descriptor_reserve.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fmt/format.h>
#include <memory>

namespace quellmar::content {

namespace fs = std::filesystem;
namespace logging = platform::logging;
using platform::display_path;

namespace {

using Sources = std::vector<dat::ResourceSourceHandle>;

// An archive found while mounting a directory, kept only until the mount order is known.
struct MountCandidate {
    std::string path;                     // the directory joined with the entry's name
    std::size_t name_size = 0;            // the entry's name ends `path`
    std::vector<std::string_view> labels; // views into the reader's spans, kept alive by `handle`
    std::shared_ptr<const dat::QraReader> handle;

    // Worked out from the size on each call: a stored view into `path` could dangle once sorting
    // moves the candidate, since a short string keeps its bytes inside the object.
    std::string_view name() const { return std::string_view(path).substr(path.size() - name_size); }
};

// The labels are views into the reader's spans, so take them from the reader in its final place
// and keep it alive for as long as they are used.
std::vector<std::string_view> namespace_labels(const dat::QraReader& reader) {
    std::vector<std::string_view> labels;
    labels.reserve(reader.namespace_spans().size());
    for (const auto& span : reader.namespace_spans())
        labels.push_back(span.namespace_.as_str());
    return labels;
}

bool has_qra_extension(std::string_view path) {
    const auto extension = path_rules::extension(path);
    return extension && *extension == "qra";
}

// Appends one entry to each list, so that `sources[i]` and `paths[i]` belong to the same archive;
// adding to one list elsewhere would break that pairing. `labels` serves the log line only.
void mount_archive_source(std::string_view path, dat::ResourceSourceHandle handle,
                          const std::vector<std::string_view>& labels, Sources& sources,
                          std::vector<std::string>& paths) {
    logging::log(kRepositoryLogTarget, logging::Level::Info,
                 "Mounted content source {} with namespaces [{}]", platform::DisplayPath{path},
                 fmt::join(labels, ", "));
    sources.push_back(std::move(handle));
    paths.emplace_back(path);
}

[[nodiscard]] ErrorChain open_failure(std::string_view path, const dat::DatError& error) {
    return ErrorChain::msg(fmt::format("Could not open QRA archive {}: {}",
                                       platform::DisplayPath{path}, error.text()));
}

[[nodiscard]] tl::expected<void, ErrorChain>
mount_qra_source(const fs::path& path, Sources& sources, std::vector<std::string>& paths) {
    auto reader = dat::QraReader::open(path);
    if (!reader)
        return tl::unexpected(open_failure(path.native(), reader.error()));
    // An archive without namespaces is an error here, because it is the one asked for; the
    // directory mount skips it instead.
    if (reader->namespace_spans().empty())
        return tl::unexpected(ErrorChain::msg(
            fmt::format("QRA archive {} exposes no namespaces.", display_path(path))));
    auto handle = std::make_shared<const dat::QraReader>(std::move(*reader));
    // `handle` is copied and not moved: the order in which arguments are evaluated is unspecified,
    // and a move could empty it before `*handle` is read for the labels.
    mount_archive_source(path.native(), handle, namespace_labels(*handle), sources, paths);
    return {};
}

// Closes the directory stream when the listing is done.
struct DirCloser {
    // `unique_ptr` calls its deleter only for a non-null pointer, so a failed `opendir` leads to
    // no `closedir`.
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Judges by the name alone: a folder called x.qra is listed too, and opening it decides what
// becomes of it.
bool is_listed_archive(std::string_view name) {
    return name != "." && name != ".." && has_qra_extension(name);
}

// The file could not be opened because no descriptor was left; any later archive would fail
// alike.
bool ran_out_of_file_descriptors(const dat::DatError& error) {
    // The kind is tested first because `path_failure()` is read only for a path error; the order
    // of the two operands matters.
    return error.kind() == dat::DatErrorKind::PathError &&
           error.path_failure().source.is_out_of_file_descriptors();
}

// The paths of the archives directly inside `dir`, in listing order.
[[nodiscard]] tl::expected<std::vector<std::string>, ErrorChain>
list_qra_archives(const fs::path& dir) {
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) {
        // `errno` is captured before anything else is called, since formatting the message could
        // overwrite it.
        const auto error = platform::IoError::from_errno(errno);
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "Could not enumerate QRA archives under {}: {}", display_path(dir), error.text())));
    }
    // Kept as plain strings: a std::filesystem::path also keeps its parsed components, which
    // for thousands of archives is most of the memory that mounting uses.
    const std::string prefix = (dir / "").native();
    std::vector<std::string> paths;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (is_listed_archive(name))
            paths.push_back(prefix + entry->d_name);
    }
    return paths;
}

[[nodiscard]] tl::expected<void, ErrorChain>
discover_qra_mounts_in_dir(const fs::path& dir, dat::ReadAhead read_ahead, Sources& sources,
                           std::vector<std::string>& paths) {
    auto listed = list_qra_archives(dir);
    if (!listed)
        return tl::unexpected(std::move(listed.error()));
    // The same join as in `list_qra_archives`, so this is the length of the prefix on each listed
    // path. For content it is 8, the separator included, and content/portal.qra leaves a name of
    // 10 bytes.
    const std::size_t name_offset = (dir / "").native().size();

    std::vector<MountCandidate> candidates;
    // Every usable archive stays open, so a large directory can take every descriptor left.
    platform::DescriptorReserve reserve;
    // The loop pairs the queue's results with `listed` by position, so `next()` is called once for
    // each path, including those that end up skipped.
    dat::QraOpenQueue queue(*listed, read_ahead);
    for (std::size_t archive = 0; archive < listed->size(); ++archive) {
        auto reader = std::move(*queue.next());
        std::string& path = (*listed)[archive];
        if (!reader && ran_out_of_file_descriptors(reader.error())) {
            // Given back before the error is built, so that reporting the failure has descriptors
            // to work with.
            reserve.release();
            return tl::unexpected(descriptor_exhaustion_error(
                display_path(dir), listed->size(), reader.error().path_failure().source));
        }
        // An archive that could not be opened for want of memory is not skipped: that would
        // serve whatever older copy of its files another archive holds.
        if (!reader && reader.error().is_out_of_memory())
            return tl::unexpected(open_failure(path, reader.error()));
        // Other failures cost only the archive concerned. A directory in which none can be used
        // therefore still mounts, with no sources.
        if (!reader) {
            logging::log(kRepositoryLogTarget, logging::Level::Warn,
                         "Could not open QRA archive {}: {}", platform::DisplayPath{path},
                         reader.error().text());
            continue;
        }
        if (reader->namespace_spans().empty()) {
            logging::log(kRepositoryLogTarget, logging::Level::Warn,
                         "Skipping QRA archive {} because it exposes no namespaces",
                         platform::DisplayPath{path});
            continue;
        }
        // The reader is moved to its shared place before the labels are taken, so the views refer
        // to the object that the candidate keeps alive.
        auto handle = std::make_shared<const dat::QraReader>(std::move(*reader));
        auto labels = namespace_labels(*handle);
        // Measured before `path` is moved into the candidate on the next line, after which its
        // size would mean nothing.
        const std::size_t name_size = path.size() - name_offset;
        candidates.push_back({std::move(path), name_size, std::move(labels), std::move(handle)});
    }

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const MountCandidate& a, const MountCandidate& b) {
                         // More namespaces come first and the name breaks ties: with a.qra holding
                         // 1 and b.qra and c.qra holding 3 each, the order is b, c, a. Names
                         // compare by bytes, so Z.qra precedes a.qra.
                         if (a.labels.size() != b.labels.size())
                             return a.labels.size() > b.labels.size();
                         // Every candidate is the directory joined with one entry name, so
                         // comparing the paths component by component compares the names.
                         return a.name() < b.name();
                     });
    // Runs only after every archive has been opened and sorted, so a failure in the loop above
    // leaves `sources` and `paths` untouched. The handle can be moved here, as the labels were
    // collected earlier.
    for (auto& candidate : candidates)
        mount_archive_source(candidate.path, std::move(candidate.handle), candidate.labels, sources,
                             paths);
    return {};
}

// The error's own text becomes the message, and its cause, when it has one, the single link below
// it.
[[nodiscard]] ErrorChain from_dat_error(const dat::DatError& error) {
    std::vector<std::string> causes;
    if (auto cause = error.cause_text())
        causes.push_back(std::move(*cause));
    return ErrorChain::from_links(error.text(), std::move(causes));
}

[[nodiscard]] tl::expected<dat::ChatPoseTable, ErrorChain>
load_chat_pose_table(const Sources& sources, std::string_view mounted_from) {
    const dat::LayeredResourceResolver resolver(sources);
    // Asked before the fetch so that an absent table gets the missing asset message, which names
    // the key and the mount, and not a general read error.
    if (!resolver.get_metadata_by_key(kChatPoseTableKey))
        return tl::unexpected(
            missing_asset_error(kChatPoseTableKey, kChatPoseTableDescription, mounted_from));

    // A failure from here on concerns a table that the check above did find, so the reader's error
    // is passed on with its cause.
    auto bytes = resolver.get_file_by_key(kChatPoseTableKey);
    if (!bytes)
        return tl::unexpected(from_dat_error(bytes.error()));

    auto table = dat::ChatPoseTable::read(std::move(*bytes));
    if (!table)
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("failed to parse {}", kChatPoseTableDescription), {table.error().text()}));
    // Moved out because the result carries an `ErrorChain` where `table` has another error type;
    // the parsed table is not copied.
    return std::move(*table);
}

// Callers name the mount in the context they add.
[[nodiscard]] ErrorChain mount_out_of_memory() {
    return ErrorChain::msg(platform::IoError::out_of_memory().text());
}

} // namespace

tl::expected<ContentRepository, ErrorChain>
ContentRepository::from_qra_dir(const fs::path& path, dat::ReadAhead read_ahead) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<ContentRepository, ErrorChain> {
            Sources archives;
            std::vector<std::string> paths;
            // Tested before listing, so that a file or an absent path gets this message and not
            // the one about enumerating archives.
            if (!platform::is_directory(path))
                return tl::unexpected(ErrorChain::msg(fmt::format(
                    "Expected an QRA directory but {} is not a directory.", display_path(path))));
            if (auto mounted = discover_qra_mounts_in_dir(path, read_ahead, archives, paths);
                !mounted)
                return tl::unexpected(std::move(mounted.error()));
            // Both lists are handed over together, still matched by position.
            return ContentRepository{std::move(archives), display_path(path), std::move(paths)};
        },
        mount_out_of_memory);
}

tl::expected<ContentRepository, ErrorChain> ContentRepository::from_qra_path(const fs::path& path) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<ContentRepository, ErrorChain> {
            Sources archives;
            std::vector<std::string> paths;
            fs::path archive = path;
            // A path that already ends in .qra is taken as it is, and opening it reports whether
            // it is there. Otherwise the extension is replaced or added: content/portal and
            // content/portal.old both lead to content/portal.qra.
            if (!has_qra_extension(path.native())) {
                archive = path_rules::with_extension(path.native(), "qra");
                // Checked only for a derived name, so that the error can show the path the caller
                // gave and not one they never wrote.
                if (!platform::exists(archive))
                    return tl::unexpected(ErrorChain::msg(fmt::format(
                        "Could not resolve an QRA archive from {}.", display_path(path))));
            }
            if (auto mounted = mount_qra_source(archive, archives, paths); !mounted)
                return tl::unexpected(std::move(mounted.error()));
            // The repository is named after the archive that was opened, which may differ from
            // `path`.
            return ContentRepository{std::move(archives), display_path(archive), std::move(paths)};
        },
        mount_out_of_memory);
}

tl::expected<SoulEmoteCatalog, ErrorChain> ContentRepository::read_soul_emote_catalog() const {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<SoulEmoteCatalog, ErrorChain> {
            // Reads through the mounted sources on each call and keeps nothing in the repository,
            // so a second call does the work again.
            auto table = load_chat_pose_table(sources, mounted_from);
            if (!table)
                return tl::unexpected(
                    std::move(table.error())
                        .context("failed to load chat pose table for soul emote catalog"));
            // The catalog takes over the table, which is not used afterwards.
            return SoulEmoteCatalog::from_chat_pose_table(std::move(*table));
        },
        [] { return platform::out_of_memory_error("failed to read soul emote catalog"); });
}

ErrorChain missing_asset_error(const dat::ResourceKey& key, std::string_view description,
                               std::string_view mounted_from) {
    // `mounted_from` is the text stored at mounting: the directory for `from_qra_dir`, the archive
    // for `from_qra_path`. The id is padded with zeros to eight digits, so 4096 prints as
    // 0x00001000.
    return ErrorChain::msg(
        fmt::format("Missing asset {}:0x{:08X} ({}) while reading client data from {}.",
                    key.namespace_, key.file_id, description, mounted_from));
}

} // namespace quellmar::content
