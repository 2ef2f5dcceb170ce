// SPDX-License-Identifier: MIT
#pragma once

// Mounted content with lookups and posecat's catalog: for a program that reads files and emotes
// from a directory of archives.

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/dat/resource_source.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::content {

using platform::ErrorChain;

// Where the chat pose table lives, and the words by which messages name it.
inline constexpr dat::ResourceKey kChatPoseTableKey{"eor/portal", 0x0E000007};
inline constexpr std::string_view kChatPoseTableDescription = "chat pose table";

// Mounted archives in priority order: the first source wins when several hold a file. Built
// once by one of the constructors, then only read.
class ContentRepository {
public:
    // Mounts every usable archive (extension exactly "qra") directly inside `path`, in mount
    // order (archive_set.hpp). Unusable archives are logged as warnings and skipped. The
    // archives are opened with their reads overlapped, and what `options.read_ahead` names is
    // read ahead while the rest are being opened.
    [[nodiscard]] static tl::expected<ContentRepository, ErrorChain>
    from_qra_dir(const std::filesystem::path& path, const MountOptions& options = {});
    // Mounts one archive; when `path` lacks the extension "qra", the same path with that
    // extension is tried.
    [[nodiscard]] static tl::expected<ContentRepository, ErrorChain>
    from_qra_path(const std::filesystem::path& path, const MountOptions& options = {});

    // Loads and decodes the chat pose table through a layered resolver over `sources`.
    [[nodiscard]] tl::expected<SoulEmoteCatalog, ErrorChain> read_soul_emote_catalog() const;

    std::vector<dat::ResourceSourceHandle> sources;
    std::string mounted_from; // display form of the mounted directory or archive
};

// The same mounts, keeping each archive's path and reader for a tool that shows them: the
// rules of from_qra_dir and from_qra_path, and their failures.
[[nodiscard]] tl::expected<MountedContent, ErrorChain>
mount_qra_dir(const std::filesystem::path& path, const MountOptions& options = {});
[[nodiscard]] tl::expected<MountedContent, ErrorChain>
mount_qra_path(const std::filesystem::path& path, const MountOptions& options = {});

// "Missing asset {namespace}:0x{file_id:08X} ({description}) while reading client data from
// {mounted_from}."
[[nodiscard]] ErrorChain missing_asset_error(const dat::ResourceKey& key,
                                             std::string_view description,
                                             std::string_view mounted_from);

} // namespace quellmar::content
