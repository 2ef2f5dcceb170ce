// SPDX-License-Identifier: MIT
#pragma once

// The resolved content as a tree of folders and files, as `qra extract` writes it, for a file
// system to serve without writing it: every node numbered densely, looked up by bisection and
// listed a piece at a time.

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/served_keys.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::mount {

// A node's number: 1 is the root; folders come first, in the order of their paths, then the
// manifest, then one file per served key in listing order. The same content numbers its nodes
// the same way every time.
using NodeId = std::uint64_t;
inline constexpr NodeId kRootNode = 1;

enum class NodeKind { folder, manifest, file };

struct NodeAttributes {
    NodeId node = 0;
    NodeKind kind = NodeKind::folder;
    std::uint64_t size = 0;    // a file's bytes; a folder's size is 0
    std::uint32_t links = 1;   // a folder: 2 and one more per sub-folder
};

struct ViewOptions {
    // The files hold each winner's stored payload as it is, as `qra extract --raw` writes them.
    bool raw = false;
};

// A name in a folder, for listing: the entries from `position` on come one at a time.
struct FolderEntry {
    std::string_view name;
    NodeAttributes attributes;
    std::uint64_t next_position = 0; // where the listing goes on after this entry
};

class ResolvedView {
public:
    // Lists the content once (content::build_served_key_table) and builds the folders. Fails
    // for want of memory, and when an index block could not be read (as extract refuses it).
    [[nodiscard]] static tl::expected<std::unique_ptr<ResolvedView>, platform::ErrorChain>
    build(const content::MountedContent& content, const ViewOptions& options = {});

    [[nodiscard]] const content::ServedKeyTable& table() const { return table_; }
    [[nodiscard]] std::span<const content::MountedArchive> archives() const { return archives_; }
    [[nodiscard]] bool raw() const { return raw_; }
    [[nodiscard]] std::size_t folders() const { return folders_.size(); }
    [[nodiscard]] NodeId manifest_node() const { return folders_.size() + 1; }
    [[nodiscard]] NodeId file_node(std::size_t row) const { return folders_.size() + 2 + row; }
    // The last node number in use.
    [[nodiscard]] NodeId last_node() const { return file_node(table_.size()) - 1; }
    // The table row of a file's node.
    [[nodiscard]] std::optional<std::size_t> row_of(NodeId node) const;

    // The node named `name` in the folder `parent`, by bisection; empty when there is none.
    [[nodiscard]] std::optional<NodeId> lookup(NodeId parent, std::string_view name) const;
    [[nodiscard]] std::optional<NodeAttributes> attributes(NodeId node) const;
    // The folder that holds `node` (the root's is the root).
    [[nodiscard]] std::optional<NodeId> parent(NodeId node) const;

    // Hands `take` the entries of folder `node` from `position` (0: the first) on, "." and
    // ".." first, for as long as it returns true; false when `node` is not a folder.
    bool list(NodeId node, std::uint64_t position,
              const std::function<bool(const FolderEntry&)>& take) const;

    // The manifest's bytes from `offset` on, at most `size` of them: exactly what
    // `qra extract` writes (content::manifest_line), made a piece at a time as it is read.
    [[nodiscard]] tl::expected<std::string, platform::ErrorChain>
    manifest_bytes(std::uint64_t offset, std::size_t size) const;
    [[nodiscard]] tl::expected<std::uint64_t, platform::ErrorChain> manifest_size() const;

    // The extended attributes of a file's node, by name, in the order listed: user.qra.key,
    // .archive, .position, .state, .reason, .flags, .stored_size. Empty for other nodes.
    [[nodiscard]] static std::span<const std::string_view> attribute_names();
    [[nodiscard]] tl::expected<std::optional<std::string>, platform::ErrorChain>
    attribute(NodeId node, std::string_view name) const;

private:
    struct Folder {
        std::string name;  // its name in its parent; the root's is empty
        std::size_t parent = 0;
        std::vector<std::size_t> children; // sub-folders, by name
        std::optional<std::size_t> namespace_index; // into table_.namespaces()
    };
    // Where the manifest's lines begin: every kCheckpointRows-th record's offset.
    static constexpr std::size_t kCheckpointRows = 256;
    struct ManifestIndex {
        std::string head; // the declared namespaces' lines
        std::vector<std::string> shown; // each archive's path, display form
        std::vector<std::uint64_t> checkpoints; // offset of record k * kCheckpointRows
        std::uint64_t size = 0;
    };

    ResolvedView() = default;
    [[nodiscard]] std::string record_line(std::size_t row) const;
    [[nodiscard]] tl::expected<const ManifestIndex*, platform::ErrorChain> manifest_index() const;
    [[nodiscard]] NodeAttributes file_attributes(std::size_t row) const;
    [[nodiscard]] NodeAttributes folder_attributes(std::size_t folder) const;

    std::vector<content::MountedArchive> archives_;
    content::ServedKeyTable table_;
    bool raw_ = false;
    std::vector<Folder> folders_;

    mutable std::once_flag manifest_once_;
    mutable std::unique_ptr<ManifestIndex> manifest_;
    mutable std::optional<platform::ErrorChain> manifest_failure_;

    // The provenance of the last files whose attributes were asked for.
    struct Provenance {
        std::size_t row = 0;
        std::string state;
        std::string reason;
    };
    mutable std::mutex provenance_mutex_;
    mutable std::vector<Provenance> provenance_;
};

} // namespace quellmar::mount
