// SPDX-License-Identifier: MIT
#pragma once

// The resolved content as a tree of folders and files, as `qra extract` writes it, for a file
// system to serve without writing it: every node numbered from the view, looked up by
// bisection and listed a piece at a time. Beside it, under .copies, each archive's own
// entries as the same tree.

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/served_keys.hpp"
#include "quellmar/dat/archive.hpp"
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

// A node's number, the same for the same content every time: 1 is the root; the resolved
// tree's folders come first, then the manifest, then one file per served key in listing order;
// then .copies, and for each archive in mount order a range of numbers for its own tree (its
// folders, then its files), as many as its header's spans can need.
using NodeId = std::uint64_t;
inline constexpr NodeId kRootNode = 1;

// The folder at the root that holds each archive's own tree. Not listed in the root, so that
// the root lists exactly what extract writes (diff -r and cp -r see that tree alone), but
// found by its name.
inline constexpr std::string_view kCopiesName = ".copies";

enum class NodeKind { folder, manifest, file };

struct NodeAttributes {
    NodeId node = 0;
    NodeKind kind = NodeKind::folder;
    std::uint64_t size = 0;  // a file's bytes; a folder's size is 0
    std::uint32_t links = 1; // a folder: 2 and one more per sub-folder
};

struct ViewOptions {
    // The files hold each copy's stored payload as it is, as `qra extract --raw` writes them.
    bool raw = false;
    // Threads that measure the manifest's lines the first time its size is asked for.
    unsigned jobs = 1;
};

// A name in a folder, for listing: the entries from `position` on come one at a time.
struct FolderEntry {
    std::string_view name;
    NodeAttributes attributes;
    std::uint64_t next_position = 0; // where the listing goes on after this entry
};

// What a file holds: an index entry of an archive, and its key for reports.
struct FileSource {
    std::uint32_t archive = 0; // in mount order
    std::uint32_t index_position = 0;
    dat::QraEntry entry;
    content::PayloadIdentity payload;
    std::string_view namespace_;
    std::uint32_t file_id = 0;
};

class ResolvedView {
public:
    // Lists the content once (content::build_served_key_table) and builds the folders. Fails
    // for want of memory, and when an index block could not be read (as extract refuses it).
    // The archives' own trees are listed when they are first looked into.
    [[nodiscard]] static tl::expected<std::unique_ptr<ResolvedView>, platform::ErrorChain>
    build(const content::MountedContent& content, const ViewOptions& options = {});

    [[nodiscard]] const content::ServedKeyTable& table() const { return resolved_.table; }
    [[nodiscard]] std::span<const content::MountedArchive> archives() const { return archives_; }
    [[nodiscard]] bool raw() const { return raw_; }
    [[nodiscard]] std::size_t folders() const { return resolved_.folders.size(); }
    [[nodiscard]] NodeId manifest_node() const { return resolved_.folders.size() + 1; }
    [[nodiscard]] NodeId copies_node() const { return resolved_.first_file + table().size(); }
    // The last node number that may be in use.
    [[nodiscard]] NodeId last_node() const { return last_node_; }

    // The node named `name` in the folder `parent`, by bisection; empty when there is none, and
    // when the archive's tree that it lies in could not be listed (reported by `report`).
    [[nodiscard]] std::optional<NodeId> lookup(NodeId parent, std::string_view name) const;
    [[nodiscard]] std::optional<NodeAttributes> attributes(NodeId node) const;
    // What a file's node holds; empty for other nodes.
    [[nodiscard]] std::optional<FileSource> file(NodeId node) const;

    // Hands `take` the entries of folder `node` from `position` (0: the first) on, "." and
    // ".." first, for as long as it returns true; false when `node` is not a folder.
    bool list(NodeId node, std::uint64_t position,
              const std::function<bool(const FolderEntry&)>& take) const;

    // The manifest's bytes from `offset` on, at most `size` of them: exactly what
    // `qra extract` writes (toolkit::manifest_line), made a piece at a time as it is read.
    [[nodiscard]] tl::expected<std::string, platform::ErrorChain>
    manifest_bytes(std::uint64_t offset, std::size_t size) const;
    [[nodiscard]] tl::expected<std::uint64_t, platform::ErrorChain> manifest_size() const;

    // The extended attributes of a file's node, in the order listed: user.qra.key, .archive,
    // .position, .state, .reason (as `qra which` words them), .flags, .stored_size.
    [[nodiscard]] static std::span<const std::string_view> attribute_names();
    // The value of one of them; empty for another name or a node that is not a file.
    [[nodiscard]] tl::expected<std::optional<std::string>, platform::ErrorChain>
    attribute(NodeId node, std::string_view name) const;

    // Told of an archive's tree that could not be listed, once.
    void set_report(std::function<void(const std::string&)> report) { report_ = std::move(report); }

private:
    struct Folder {
        std::string name; // its name in its parent; the root's is empty
        std::size_t parent = 0;
        std::vector<std::size_t> children;          // sub-folders, by name
        std::optional<std::size_t> namespace_index; // into the tree's table
    };
    // The resolved tree, or one archive's own.
    struct Tree {
        content::ServedKeyTable table;
        std::vector<Folder> folders;
        NodeId first_folder = 0;
        NodeId first_file = 0;
        std::optional<std::uint32_t> archive; // an archive's own tree
    };
    // An archive's own tree, listed once when first needed.
    struct CopiesTree {
        NodeId first_node = 0; // its folder in .copies
        NodeId end_node = 0;   // past its range
        std::once_flag once;
        std::unique_ptr<Tree> tree;
    };
    // Where the manifest's lines begin: every kCheckpointRows-th record's offset.
    static constexpr std::size_t kCheckpointRows = 256;
    struct ManifestIndex {
        std::string head;                       // the declared namespaces' lines
        std::vector<std::string> shown;         // each archive's path, display form
        std::vector<std::uint64_t> checkpoints; // offset of record k * kCheckpointRows
        std::uint64_t size = 0;
    };
    struct Place {
        const Tree* tree = nullptr;
        NodeKind kind = NodeKind::folder;
        std::size_t index = 0; // a folder of the tree, or a row of its table
    };

    ResolvedView() = default;
    [[nodiscard]] static tl::expected<void, platform::ErrorChain>
    fill(Tree& tree, std::span<const content::MountedArchive> archives, std::string root_name);
    // Where a node lies; empty for .copies itself, the manifest and nodes not in use.
    [[nodiscard]] std::optional<Place> place(NodeId node) const;
    [[nodiscard]] const Tree* copies_tree(std::size_t archive) const;
    [[nodiscard]] std::optional<NodeId> lookup_in(const Tree& tree, std::size_t folder,
                                                  std::string_view name) const;
    [[nodiscard]] NodeAttributes folder_attributes(const Tree& tree, std::size_t folder) const;
    [[nodiscard]] NodeAttributes file_attributes(const Tree& tree, std::size_t row) const;
    [[nodiscard]] NodeAttributes copies_attributes() const;
    [[nodiscard]] FileSource source(const Tree& tree, std::size_t row) const;
    [[nodiscard]] std::string record_line(std::size_t row) const;
    [[nodiscard]] tl::expected<const ManifestIndex*, platform::ErrorChain> manifest_index() const;

    std::vector<content::MountedArchive> archives_;
    bool raw_ = false;
    unsigned manifest_jobs_ = 1;
    Tree resolved_;
    std::unique_ptr<CopiesTree[]> copies_;
    std::vector<std::size_t> archives_by_name_;
    NodeId last_node_ = 0;
    std::function<void(const std::string&)> report_;

    mutable std::once_flag manifest_once_;
    mutable std::unique_ptr<ManifestIndex> manifest_;
    mutable std::optional<platform::ErrorChain> manifest_failure_;

    // The provenance of the last files whose attributes were asked for.
    struct Provenance {
        NodeId node = 0;
        std::string state;
        std::string reason;
    };
    mutable std::mutex provenance_mutex_;
    mutable std::vector<Provenance> provenance_;
};

} // namespace quellmar::mount
