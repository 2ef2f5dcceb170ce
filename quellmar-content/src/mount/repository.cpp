// SPDX-License-Identifier: MIT
#include "quellmar/content/repository.hpp"

#include "quellmar/content/archive_set.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::content {

namespace fs = std::filesystem;
using platform::display_path;

namespace {

using Sources = std::vector<dat::ResourceSourceHandle>;

// Opens every archive of `list` as one set and fails as a whole when the set does. `list` is
// const, so its shown text is copied, while the opened archives and `directory` are moved into the
// result.
[[nodiscard]] tl::expected<MountedContent, ErrorChain>
mount_list(const ArchiveList& list, const MountOptions& options, std::string directory) {
    auto archives = open_archive_set(list, options);
    if (!archives)
        return tl::unexpected(std::move(archives.error()));
    return MountedContent{list.shown, std::move(*archives), std::move(directory), list.directory};
}

// Takes the mount by value so that it can be emptied. A failure passes through unchanged;
// otherwise the repository gets the reader handles and the shown origin, and the rest of the mount
// is dropped on return.
[[nodiscard]] tl::expected<ContentRepository, ErrorChain>
repository_of(tl::expected<MountedContent, ErrorChain> content) {
    if (!content)
        return tl::unexpected(std::move(content.error()));
    return ContentRepository{content->sources(), std::move(content->mounted_from)};
}

// Splits the error's links into a message and its causes: links A, B, C give the message A with
// causes B and C. At least one link must exist, because `front()` is read without a check.
[[nodiscard]] ErrorChain from_dat_error(const dat::DatError& error) {
    std::vector<std::string> links = error.links();
    std::string message = std::move(links.front());
    links.erase(links.begin());
    return ErrorChain::from_links(std::move(message), std::move(links));
}

[[nodiscard]] tl::expected<dat::ChatPoseTable, ErrorChain>
load_chat_pose_table(const Sources& sources, std::string_view mounted_from) {
    const dat::LayeredResourceResolver resolver(sources);
    // The fetch takes the presence check's answers where asking again must give them, so
    // that a warm run asks each archive once instead of twice.
    dat::LayeredLookupMemo presence;
    // Presence is settled first, so that an absent table is reported as a missing asset with its
    // key and mount, while a table that is there but cannot be read keeps the reader's own error
    // below.
    if (!resolver.get_metadata_by_key(kChatPoseTableKey, presence))
        return tl::unexpected(
            missing_asset_error(kChatPoseTableKey, kChatPoseTableDescription, mounted_from));

    // This must be the same key and the same `presence` as in the check above, or the remembered
    // answers are of no use.
    auto bytes = resolver.get_file_by_key(kChatPoseTableKey, presence);
    if (!bytes)
        return tl::unexpected(from_dat_error(bytes.error()));

    auto table = dat::ChatPoseTable::read(std::move(*bytes));
    if (!table)
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("failed to parse {}", kChatPoseTableDescription), {table.error().text()}));
    // The table is moved out because the returned expected has another error type, so `table`
    // cannot be returned as it stands.
    return std::move(*table);
}

// Callers name the mount in the context they add.
[[nodiscard]] ErrorChain mount_out_of_memory() {
    return ErrorChain::msg(platform::IoError::out_of_memory().text());
}

} // namespace

tl::expected<MountedContent, ErrorChain> mount_qra_dir(const fs::path& path,
                                                       const MountOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<MountedContent, ErrorChain> {
            // `mount` has already chosen by kind, but this function can be called directly; a
            // plain file then gets this message and not a listing error.
            if (!platform::is_directory(path))
                return tl::unexpected(ErrorChain::msg(fmt::format(
                    "Expected an QRA directory but {} is not a directory.", display_path(path))));
            auto paths = list_directory_archives(path, options.on_skipped);
            if (!paths)
                return tl::unexpected(std::move(paths.error()));
            // The first path is the display form for messages, the second the native bytes.
            return mount_list({display_path(path), true, std::move(*paths)}, options,
                              path.native());
        },
        mount_out_of_memory);
}

tl::expected<MountedContent, ErrorChain> mount_qra_path(const fs::path& path,
                                                        const MountOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<MountedContent, ErrorChain> {
            // The archive found may differ from the `path` asked for, so the shown text and the
            // directory below are both taken from the resolved one.
            auto archive = resolve_archive_path(path);
            if (!archive)
                return tl::unexpected(std::move(archive.error()));
            // Both `shown` and `directory` have to be worked out before the archive's path is
            // moved into the list further down.
            std::string shown = display_path(*archive);
            std::string directory = fs::path(*archive).parent_path().native();
            // A bare portal.qra has an empty parent path, which stands for the current directory;
            // content/portal.qra gives content and skips this.
            if (directory.empty())
                directory = ".";
            return mount_list({std::move(shown), false, {std::move(*archive)}}, options,
                              std::move(directory));
        },
        mount_out_of_memory);
}

tl::expected<ContentRepository, ErrorChain>
ContentRepository::from_qra_dir(const fs::path& path, const MountOptions& options) {
    // `mount_qra_dir` already reports its own want of memory; the outer wrapper covers what
    // `repository_of` allocates afterwards, such as the list of sources.
    return platform::out_of_memory_as_error(
        [&] { return repository_of(mount_qra_dir(path, options)); }, mount_out_of_memory);
}

tl::expected<ContentRepository, ErrorChain>
ContentRepository::from_qra_path(const fs::path& path, const MountOptions& options) {
    return platform::out_of_memory_as_error(
        [&] { return repository_of(mount_qra_path(path, options)); }, mount_out_of_memory);
}

tl::expected<SoulEmoteCatalog, ErrorChain> ContentRepository::read_soul_emote_catalog() const {
    return platform::reporting_out_of_memory(
        "failed to read soul emote catalog", [&]() -> tl::expected<SoulEmoteCatalog, ErrorChain> {
            // The low-level error becomes a cause, and the context added to it says what the table
            // was wanted for.
            auto table = load_chat_pose_table(sources, mounted_from);
            if (!table)
                return tl::unexpected(
                    std::move(table.error())
                        .context("failed to load chat pose table for soul emote catalog"));
            return SoulEmoteCatalog::from_chat_pose_table(std::move(*table));
        });
}

ErrorChain missing_asset_error(const dat::ResourceKey& key, std::string_view description,
                               std::string_view mounted_from) {
    // The file id is padded to eight hexadecimal digits, so an id of 255 reads 0x000000FF.
    return ErrorChain::msg(
        fmt::format("Missing asset {}:0x{:08X} ({}) while reading client data from {}.",
                    key.namespace_, key.file_id, description, mounted_from));
}

} // namespace quellmar::content
