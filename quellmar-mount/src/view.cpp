// SPDX-License-Identifier: MIT
#include "quellmar/mount/view.hpp"

#include "quellmar/content/provenance.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/parallel_for.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/toolkit/extract.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <utility>

namespace quellmar::mount {

namespace {

using platform::ErrorChain;

// A file's name: the id as 8 upper-case hexadecimal digits, which no folder's name is.
std::optional<std::uint32_t> file_id_of_name(std::string_view name) {
    // Only the exact length counts, so "1F" is not another name for id 31. Such a name falls
    // through to the folder search in lookup_in().
    if (name.size() != 8)
        return std::nullopt;
    std::uint32_t id = 0;
    for (const char c : name) {
        // Eight shifts of four bits just fill the 32-bit id, so nothing is lost. "0000001F" gives
        // 0 through its first six digits, then 1, then 1 * 16 + 15 = 31. Lower-case digits are
        // refused, which leaves each id one spelling.
        id <<= 4;
        if (c >= '0' && c <= '9')
            id |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            id |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return id;
}

// The inverse of file_id_of_name(): 31 becomes "0000001F". The two must keep the same width and
// case, or names given out by list() would not be found by lookup().
std::string file_name_of(std::uint32_t id) {
    return fmt::format("{:08X}", id);
}

// These are the names attribute() answers for a file; a name added here needs a branch there too,
// since attribute() compares the strings itself.
constexpr std::array<std::string_view, 7> kAttributeNames{
    "user.qra.key",    "user.qra.archive", "user.qra.position",   "user.qra.state",
    "user.qra.reason", "user.qra.flags",   "user.qra.stored_size"};

// The most state and reason results attribute() remembers at once; beyond it the one stored first
// is dropped.
constexpr std::size_t kProvenanceKept = 32;

} // namespace

// Makes the key table and the folder tree over it, for the resolved tree from all archives and for
// a copies tree from one. Folders refer to each other by index in tree.folders. The node numbers
// first_folder and first_file are left to the caller, who needs the folder count first. The error
// returns come before the tree is touched.
tl::expected<void, ErrorChain> ResolvedView::fill(Tree& tree,
                                                  std::span<const content::MountedArchive> archives,
                                                  std::string root_name) {
    auto table = content::build_served_key_table(archives);
    if (!table)
        return tl::unexpected(std::move(table.error()));
    // An unreadable index arrives only as a warning, but it would leave files out of the tree
    // without a word, so it ends the build. Other kinds of warning are passed over.
    // warning.archive is an index into the span given here, not into archives_.
    for (const content::ServedKeysWarning& warning : table->warnings())
        if (warning.kind == content::ServedKeysWarning::Kind::index_read_failed)
            return tl::unexpected(ErrorChain::from_links(
                fmt::format("failed to read the index of {} (namespace {})",
                            platform::display_path(archives[warning.archive].path),
                            warning.namespace_.as_str()),
                {warning.error ? warning.error->text() : std::string()}));
    tree.table = std::move(*table);
    // The root is folder 0 and its own parent, which makes ".." of the resolved root lead back to
    // itself.
    tree.folders.push_back({std::move(root_name), 0, {}, std::nullopt});
    // Keyed by parent index and part name, so namespaces that share leading parts share those
    // folders, while equal names under different parents stay apart.
    std::map<std::pair<std::size_t, std::string>, std::size_t, std::less<>> made;
    const auto namespaces = tree.table.namespaces();
    // A namespace without rows gets no folder; manifest_index() uses the same row count to decide
    // which labels go in the manifest's head.
    for (std::size_t n = 0; n < namespaces.size(); ++n) {
        if (namespaces[n].rows == 0)
            continue;
        // The folders of extract's path of the namespace's files.
        const std::string path = toolkit::entry_path(namespaces[n].namespace_.as_str(), 0);
        const std::string_view folders_path = std::string_view(path).substr(0, path.rfind('/'));
        std::size_t at = 0;
        // Walks the parts between slashes. For "a/b" the parts are [0, 1) and [2, 3); start then
        // becomes 4, past the size of 3, and the loop ends. The last part has no slash after it,
        // hence the npos case.
        for (std::size_t start = 0; start <= folders_path.size();) {
            std::size_t end = folders_path.find('/', start);
            if (end == std::string_view::npos)
                end = folders_path.size();
            std::string part(folders_path.substr(start, end - start));
            // The index offered is the one the next push_back will fill, so the map and the vector
            // agree only if the folder is appended at once when the key is new.
            auto [found, inserted] = made.try_emplace({at, part}, tree.folders.size());
            if (inserted) {
                tree.folders.push_back({std::move(part), at, {}, std::nullopt});
                tree.folders[at].children.push_back(found->second);
            }
            at = found->second;
            start = end + 1;
        }
        // After the last part, at is the folder that holds the namespace's files. It can have
        // child folders as well, which is why list() handles both.
        tree.folders[at].namespace_index = n;
    }
    // lookup_in() searches children by halving, so they must be in name order. Only the child
    // lists are sorted: moving the folders themselves would break parent, child and node numbers.
    for (Folder& folder : tree.folders)
        std::sort(folder.children.begin(), folder.children.end(),
                  [&](std::size_t a, std::size_t b) {
                      return tree.folders[a].name < tree.folders[b].name;
                  });
    return {};
}

// Fills the resolved tree at once but only reserves node numbers for each archive's own tree,
// which copies_tree() fills on first use. Node numbers are therefore fixed before any copies tree
// exists.
tl::expected<std::unique_ptr<ResolvedView>, ErrorChain>
ResolvedView::build(const content::MountedContent& content, const ViewOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<std::unique_ptr<ResolvedView>, ErrorChain> {
            std::unique_ptr<ResolvedView> view(new ResolvedView());
            view->archives_ = content.archives;
            view->raw_ = options.raw;
            view->manifest_jobs_ = options.jobs;
            if (auto filled = fill(view->resolved_, view->archives_, ""); !filled)
                return tl::unexpected(std::move(filled.error()));
            Tree& resolved = view->resolved_;
            // Folders are numbered from kRootNode in tree order, so folder 0 is the mount's root.
            // The extra 1 leaves a number between the last folder and the first file that belongs
            // to neither range.
            resolved.first_folder = kRootNode;
            resolved.first_file = kRootNode + resolved.folders.size() + 1;
            // Each archive's range: its folder, a folder per label part of each span, and a
            // file per index entry of its spans, whatever its listing will find.
            const std::size_t count = view->archives_.size();
            view->copies_ = std::make_unique<CopiesTree[]>(count);
            // The ranges follow one another from here without gaps. An archive with spans "a/b" of
            // 10 entries and "c" of 5 takes 1 + 2 + 1 = 4 folder numbers and 15 file numbers, so a
            // range that starts at N ends before N + 19. Shared leading parts are counted once per
            // span, which can leave numbers unused; place() finds nothing at those.
            NodeId next = view->copies_node() + 1;
            for (std::size_t a = 0; a < count; ++a) {
                std::uint64_t folders = 1;
                std::uint64_t files = 0;
                for (const dat::NamespaceSpan& span :
                     view->archives_[a].reader->namespace_spans()) {
                    const std::string_view label = span.namespace_.as_str();
                    folders +=
                        1 + static_cast<std::uint64_t>(std::count(label.begin(), label.end(), '/'));
                    files += span.entry_count;
                }
                view->copies_[a].first_node = next;
                next += folders + files;
                view->copies_[a].end_node = next;
                view->archives_by_name_.push_back(a);
            }
            // The last number given out, inclusive. With no archives it equals copies_node(), and
            // place() then refuses all numbers above the resolved tree.
            view->last_node_ = next - 1;
            // Sorts indices, not archives, because an archive's index also selects its entry in
            // copies_ and its node range. lookup() searches this order and list() takes its
            // positions from it.
            std::sort(view->archives_by_name_.begin(), view->archives_by_name_.end(),
                      [&](std::size_t a, std::size_t b) {
                          return view->archives_[a].name() < view->archives_[b].name();
                      });
            return view;
        },
        [] { return platform::out_of_memory_error("failed to build the mounted tree"); });
}

// Gives the archive's own tree, built on the first call, or null if that failed. call_once makes
// other threads wait for the build. A failure is handled inside the callback, so the call counts
// as done: the failure is reported at most once, is not retried, and later calls get null again.
const ResolvedView::Tree* ResolvedView::copies_tree(std::size_t archive) const {
    CopiesTree& copies = copies_[archive];
    std::call_once(copies.once, [&] {
        try {
            auto tree = std::make_unique<Tree>();
            // A span of one archive makes the table serve that archive's entries without the
            // others taking part. Archive numbers in this table are relative to the span, so the
            // real index is kept in tree->archive below.
            auto filled = fill(*tree, std::span(&archives_[archive], 1),
                               std::string(archives_[archive].name()));
            if (!filled) {
                if (report_)
                    report_(platform::render_failure_report(filled.error()));
                return;
            }
            // The folder count must be worked out exactly as in build(), since file numbers start
            // after it. A larger count here would push files into the next archive's range. With 4
            // folder numbers and 15 files from N, the files are N + 4 to N + 18.
            std::uint64_t folders = 1;
            for (const dat::NamespaceSpan& span : archives_[archive].reader->namespace_spans()) {
                const std::string_view label = span.namespace_.as_str();
                folders +=
                    1 + static_cast<std::uint64_t>(std::count(label.begin(), label.end(), '/'));
            }
            tree->first_folder = copies.first_node;
            tree->first_file = copies.first_node + folders;
            tree->archive = static_cast<std::uint32_t>(archive);
            // Stored last, so each earlier way out leaves the pointer null and callers never see a
            // half-made tree.
            copies.tree = std::move(tree);
        } catch (const std::bad_alloc&) {
            // An exception that left the callback would leave the once flag unset and the next
            // call would build again; catching it here makes running out of memory as final as the
            // other failures.
            copies.tree.reset();
        }
    });
    return copies.tree.get();
}

// Turns a node number into a tree, a kind and an index in that tree, by range alone. A number in
// an archive's range can trigger the building of that archive's tree. The manifest and the copies
// folder are not placed here; callers test for them first.
std::optional<ResolvedView::Place> ResolvedView::place(NodeId node) const {
    const Tree& resolved = resolved_;
    if (node >= kRootNode && node < kRootNode + resolved.folders.size())
        return Place{&resolved, NodeKind::folder, static_cast<std::size_t>(node - kRootNode)};
    if (node >= resolved.first_file && node < resolved.first_file + resolved.table.size())
        return Place{&resolved, NodeKind::file,
                     static_cast<std::size_t>(node - resolved.first_file)};
    // Past this test the node is at least the first archive's first_node, so the search below
    // never ends at the first element and the subtraction of 1 cannot go below zero.
    if (node <= copies_node() || node > last_node_)
        return std::nullopt;
    // Finds the first range that starts after the node; the one before it holds the node. With
    // starts 100, 119 and 150, node 120 stops at 150, which is index 2, and gives archive 1.
    const auto after = std::upper_bound(
        copies_.get(), copies_.get() + archives_.size(), node,
        [](NodeId wanted, const CopiesTree& copies) { return wanted < copies.first_node; });
    const auto archive = static_cast<std::size_t>(after - copies_.get() - 1);
    const Tree* tree = copies_tree(archive);
    if (tree == nullptr)
        return std::nullopt;
    // No lower bound is needed, as the search has shown the node is not before first_folder.
    // Numbers reserved but not used by a folder or a row fall through to nullopt.
    if (node < tree->first_folder + tree->folders.size())
        return Place{tree, NodeKind::folder, static_cast<std::size_t>(node - tree->first_folder)};
    if (node >= tree->first_file && node < tree->first_file + tree->table.size())
        return Place{tree, NodeKind::file, static_cast<std::size_t>(node - tree->first_file)};
    return std::nullopt;
}

std::optional<NodeId> ResolvedView::lookup_in(const Tree& tree, std::size_t f,
                                              std::string_view name) const {
    const Folder& folder = tree.folders[f];
    // A name of this form is looked for only among files; there is no second try among the
    // folders.
    if (auto id = file_id_of_name(name)) {
        if (!folder.namespace_index)
            return std::nullopt;
        const content::ServedNamespace& served = tree.table.namespaces()[*folder.namespace_index];
        // The namespace's rows are consecutive and must be in ascending id order for the search.
        // With first_row 100 and ids 3, 7, 9, id 7 is found at offset 1, so the node is first_file
        // + 101.
        const auto ids = tree.table.file_ids().subspan(served.first_row, served.rows);
        const auto found = std::lower_bound(ids.begin(), ids.end(), *id);
        if (found == ids.end() || *found != *id)
            return std::nullopt;
        return tree.first_file + served.first_row + static_cast<std::size_t>(found - ids.begin());
    }
    // Relies on the name order set by fill(). The search stops at the first name not less than the
    // wanted one, so equality still has to be checked.
    const auto found = std::lower_bound(folder.children.begin(), folder.children.end(), name,
                                        [&](std::size_t child, std::string_view wanted) {
                                            return tree.folders[child].name < wanted;
                                        });
    if (found == folder.children.end() || tree.folders[*found].name != name)
        return std::nullopt;
    return tree.first_folder + *found;
}

// The fixed names at the root are tested before the tree, so they win over a folder of the same
// name. The copies folder is found by name here although list() does not give it among the root's
// entries.
std::optional<NodeId> ResolvedView::lookup(NodeId parent, std::string_view name) const {
    if (parent == kRootNode && name == toolkit::kManifestName)
        return manifest_node();
    if (parent == kRootNode && name == kCopiesName)
        return copies_node();
    if (parent == copies_node()) {
        const auto found = std::lower_bound(
            archives_by_name_.begin(), archives_by_name_.end(), name,
            [&](std::size_t a, std::string_view wanted) { return archives_[a].name() < wanted; });
        // Builds the archive's tree before its name is accepted. An archive whose tree failed is
        // thus absent here just as it is in list().
        if (found == archives_by_name_.end() || archives_[*found].name() != name ||
            copies_tree(*found) == nullptr)
            return std::nullopt;
        return copies_[*found].first_node;
    }
    const auto at = place(parent);
    if (!at || at->kind != NodeKind::folder)
        return std::nullopt;
    return lookup_in(*at->tree, at->index, name);
}

// The link count follows the Unix custom for folders: 2 for the folder's name and its ".", plus 1
// for the ".." of each child folder. Three child folders give 5; files add nothing.
NodeAttributes ResolvedView::folder_attributes(const Tree& tree, std::size_t folder) const {
    return {.node = tree.first_folder + folder,
            .kind = NodeKind::folder,
            .size = 0,
            .links = static_cast<std::uint32_t>(2 + tree.folders[folder].children.size())};
}

NodeAttributes ResolvedView::file_attributes(const Tree& tree, std::size_t row) const {
    return {.node = tree.first_file + row,
            .kind = NodeKind::file,
            .size = toolkit::extracted_file_size(tree.table.entry(row), raw_),
            .links = 1};
}

// Counts the archives without building their trees, so asking for these attributes stays cheap.
NodeAttributes ResolvedView::copies_attributes() const {
    return {.node = copies_node(),
            .kind = NodeKind::folder,
            .size = 0,
            .links = static_cast<std::uint32_t>(2 + archives_.size())};
}

std::optional<NodeAttributes> ResolvedView::attributes(NodeId node) const {
    // The first request for the manifest's size measures the whole manifest. If that fails the
    // node still exists, with size 0.
    if (node == manifest_node()) {
        auto size = manifest_size();
        return NodeAttributes{
            .node = node, .kind = NodeKind::manifest, .size = size ? *size : 0, .links = 1};
    }
    if (node == copies_node())
        return copies_attributes();
    const auto at = place(node);
    if (!at)
        return std::nullopt;
    return at->kind == NodeKind::folder ? folder_attributes(*at->tree, at->index)
                                        : file_attributes(*at->tree, at->index);
}

FileSource ResolvedView::source(const Tree& tree, std::size_t row) const {
    FileSource file;
    // In a copies tree the table's archive number is relative to its one-archive span, so
    // tree.archive takes its place. The payload carries the same relative number and is corrected
    // below; without that it would point at the wrong archive.
    file.archive = tree.archive.value_or(tree.table.archives()[row]);
    file.index_position = tree.table.index_positions()[row];
    file.entry = tree.table.entry(row);
    file.payload = tree.table.payload(row);
    file.payload.archive = file.archive;
    file.namespace_ = tree.table.key(row).namespace_;
    file.file_id = tree.table.file_ids()[row];
    return file;
}

std::optional<FileSource> ResolvedView::file(NodeId node) const {
    const auto at = place(node);
    if (!at || at->kind != NodeKind::file)
        return std::nullopt;
    return source(*at->tree, at->index);
}

// Gives the entries from position on until take returns false. Each entry carries the position
// after it, so a later call can resume there. The result tells whether node is a folder, not
// whether entries were given: a position past the end gives none and still returns true.
bool ResolvedView::list(NodeId node, std::uint64_t position,
                        const std::function<bool(const FolderEntry&)>& take) const {
    if (node == copies_node()) {
        for (; position < 2 + archives_.size(); ++position) {
            FolderEntry entry;
            entry.next_position = position + 1;
            if (position == 0) {
                entry.name = ".";
                entry.attributes = copies_attributes();
            } else if (position == 1) {
                entry.name = "..";
                entry.attributes = folder_attributes(resolved_, 0);
            } else {
                const std::size_t a = archives_by_name_[position - 2];
                const Tree* tree = copies_tree(a);
                // A skipped archive keeps its position, so the positions of the others are the
                // same whether or not its tree could be built.
                if (tree == nullptr)
                    continue;
                entry.name = archives_[a].name();
                entry.attributes = folder_attributes(*tree, 0);
            }
            if (!take(entry))
                break;
        }
        return true;
    }
    const auto at = place(node);
    if (!at || at->kind != NodeKind::folder)
        return false;
    const Tree& tree = *at->tree;
    const std::size_t f = at->index;
    const Folder& folder = tree.folders[f];
    const std::uint64_t children = folder.children.size();
    // Only the resolved root holds the manifest. The order is ".", "..", child folders, manifest,
    // files: with 3 child folders at that root, the manifest is at position 5.
    const std::uint64_t manifests = &tree == &resolved_ && f == 0 ? 1 : 0;
    const content::ServedNamespace* served =
        folder.namespace_index ? &tree.table.namespaces()[*folder.namespace_index] : nullptr;
    const std::uint64_t files = served != nullptr ? served->rows : 0;
    const std::uint64_t end = 2 + children + manifests + files;
    std::string name;
    for (; position < end; ++position) {
        FolderEntry entry;
        entry.next_position = position + 1;
        if (position == 0) {
            entry.name = ".";
            entry.attributes = folder_attributes(tree, f);
        } else if (position == 1) {
            entry.name = "..";
            // The root of an archive's tree has itself as parent, so its ".." has to be led to the
            // copies folder here.
            entry.attributes = tree.archive && f == 0 ? copies_attributes()
                                                      : folder_attributes(tree, folder.parent);
        } else if (position < 2 + children) {
            const std::size_t child = folder.children[position - 2];
            entry.name = tree.folders[child].name;
            entry.attributes = folder_attributes(tree, child);
        } else if (position < 2 + children + manifests) {
            entry.name = toolkit::kManifestName;
            // The manifest always has attributes, so the result can be dereferenced. Listing the
            // root therefore also causes the manifest to be measured.
            entry.attributes = *attributes(manifest_node());
        } else {
            // Reached only when the folder has a namespace, since files is 0 otherwise. With 3
            // child folders, no manifest and first_row 100, position 7 is row 100 + (7 - 2 - 3) =
            // 102.
            const std::size_t row = served->first_row + (position - 2 - children - manifests);
            name = file_name_of(tree.table.file_ids()[row]);
            entry.name = name;
            entry.attributes = file_attributes(tree, row);
        }
        if (!take(entry))
            break;
    }
    return true;
}

// Makes one manifest line from a row of the resolved table. It reads manifest_ directly because
// manifest_index() calls it while still inside its call_once, which must not be entered again. The
// same row must give the same bytes each time, as the checkpoints hold lengths measured earlier.
std::string ResolvedView::record_line(std::size_t row) const {
    const content::ServedKeyTable& table = resolved_.table;
    const std::uint32_t archive = table.archives()[row];
    const content::ServedNamespace& served = table.namespaces()[table.namespace_of(row)];
    std::string line = toolkit::manifest_line(toolkit::extracted_file_record(
        served.namespace_.as_str(), table.file_ids()[row], table.entry(row), raw_,
        archives_[archive].name(), manifest_->shown[archive]));
    line += '\n';
    return line;
}

// Measures the manifest once and keeps its head, its size and a starting offset for each block of
// rows, but not the record lines. manifest_bytes() makes those again when they are read.
tl::expected<const ResolvedView::ManifestIndex*, ErrorChain> ResolvedView::manifest_index() const {
    std::call_once(manifest_once_, [&] {
        try {
            const content::ServedKeyTable& table = resolved_.table;
            manifest_ = std::make_unique<ManifestIndex>();
            for (const content::MountedArchive& archive : archives_)
                manifest_->shown.push_back(platform::display_path(archive.path));
            for (const std::string& label : toolkit::namespaces_without_files(
                     archives_, [&](const dat::ResourceNamespace& namespace_) {
                         auto n = table.find_namespace(namespace_);
                         return n && table.namespaces()[*n].rows > 0;
                     })) {
                manifest_->head += toolkit::declared_namespace_line(label);
                manifest_->head += '\n';
            }
            // Each piece of kCheckpointRows records measured on a thread of its own, then
            // their offsets added up.
            const std::size_t pieces = (table.size() + kCheckpointRows - 1) / kCheckpointRows;
            // One slot per piece, made beforehand, lets each thread write its own element without
            // a lock. The piece count is rounded up: 2 * kCheckpointRows + 1 rows make three
            // pieces, the last with one row.
            std::vector<std::uint64_t> sizes(pieces, 0);
            const bool measured =
                platform::parallel_for(pieces, manifest_jobs_, [&](std::size_t piece) {
                    const std::size_t end = std::min(table.size(), (piece + 1) * kCheckpointRows);
                    std::uint64_t size = 0;
                    for (std::size_t row = piece * kCheckpointRows; row < end; ++row)
                        size += record_line(row).size();
                    sizes[piece] = size;
                });
            // Sizes may be missing after a failed run, so it is sent to the handler below and ends
            // as the same out-of-memory error.
            if (!measured)
                throw std::bad_alloc();
            // Checkpoints count from the end of the head. Piece sizes 500, 700 and 200 give
            // checkpoints 0, 500 and 1200, and a total of 1400 to add to the head's size.
            std::uint64_t offset = 0;
            manifest_->checkpoints.reserve(pieces);
            for (const std::uint64_t size : sizes) {
                manifest_->checkpoints.push_back(offset);
                offset += size;
            }
            manifest_->size = manifest_->head.size() + offset;
        } catch (const std::bad_alloc&) {
            // A null manifest_ is the mark of failure for later calls. The error is kept and
            // copied out each time, because the callback does not run again.
            manifest_.reset();
            manifest_failure_ = platform::out_of_memory_error("failed to make the manifest");
        }
    });
    if (!manifest_)
        return tl::unexpected(*manifest_failure_);
    return manifest_.get();
}

tl::expected<std::uint64_t, ErrorChain> ResolvedView::manifest_size() const {
    auto index = manifest_index();
    if (!index)
        return tl::unexpected(std::move(index.error()));
    return (*index)->size;
}

tl::expected<std::string, ErrorChain> ResolvedView::manifest_bytes(std::uint64_t offset,
                                                                   std::size_t size) const {
    auto found = manifest_index();
    if (!found)
        return tl::unexpected(std::move(found.error()));
    const ManifestIndex& index = **found;
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<std::string, ErrorChain> {
            std::string bytes;
            // Reading at or past the end gives an empty string rather than an error. It also keeps
            // the subtraction in the next step from wrapping.
            if (offset >= index.size || size == 0)
                return bytes;
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, index.size - offset));
            bytes.reserve(size);
            // With a head of 40 bytes, a read of 25 at offset 30 takes 10 bytes here and moves
            // offset to 40, so the records are read from their own offset 0.
            if (offset < index.head.size()) {
                bytes = index.head.substr(offset, size);
                offset = index.head.size();
            }
            // If bytes are still wanted after this, there is at least one record and so one
            // checkpoint, because size was cut to what the manifest holds.
            if (bytes.size() == size)
                return bytes;
            // From the checkpoint at or before the offset, a line at a time.
            const std::uint64_t records_offset = offset - index.head.size();
            // The first checkpoint is 0, so there is always one at or before the offset. With
            // checkpoints 0, 500 and 1200, record offset 650 gives checkpoint 1 and a start at
            // 500.
            const auto after = std::upper_bound(index.checkpoints.begin(), index.checkpoints.end(),
                                                records_offset);
            const auto checkpoint = static_cast<std::size_t>(after - index.checkpoints.begin() - 1);
            std::uint64_t at = index.checkpoints[checkpoint];
            for (std::size_t row = checkpoint * kCheckpointRows;
                 row < resolved_.table.size() && bytes.size() < size; ++row) {
                const std::string line = record_line(row);
                const std::uint64_t line_end = at + line.size();
                // Lines that end at or before the offset are made only for their length. For
                // offset 650, a line over [500, 620) is skipped and one over [620, 760) is taken
                // from its byte 30. Later lines start at 0, and the last is cut to the space left.
                if (line_end > records_offset) {
                    const std::size_t from =
                        records_offset > at ? static_cast<std::size_t>(records_offset - at) : 0;
                    bytes.append(line, from, size - bytes.size());
                }
                at = line_end;
            }
            return bytes;
        },
        [] { return platform::out_of_memory_error("failed to read the manifest"); });
}

std::span<const std::string_view> ResolvedView::attribute_names() {
    return kAttributeNames;
}

// Gives no value for folders, the manifest and unknown names; the error is for running out of
// memory. Most names are answered from the file's index data, while state and reason need a lookup
// across the archives and are remembered.
tl::expected<std::optional<std::string>, ErrorChain>
ResolvedView::attribute(NodeId node, std::string_view name) const {
    const auto file = this->file(node);
    if (!file)
        return std::nullopt;
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<std::optional<std::string>, ErrorChain> {
            if (name == "user.qra.key")
                return content::format_resource_key(file->namespace_, file->file_id);
            if (name == "user.qra.archive")
                return std::string(archives_[file->archive].name());
            // Positions shown count from 1, so archive index 0 reads "1".
            if (name == "user.qra.position")
                return fmt::format("{}", file->archive + 1);
            if (name == "user.qra.flags")
                return fmt::format("{}", file->entry.flags);
            if (name == "user.qra.stored_size")
                return fmt::format("{}", file->entry.comp_size);
            if (name != "user.qra.state" && name != "user.qra.reason")
                return std::nullopt;
            {
                // Held only for the search, not during the slow lookup below. Two threads can thus
                // work out the same node and both store it; the search returns the first match.
                const std::lock_guard lock(provenance_mutex_);
                for (const Provenance& kept : provenance_)
                    if (kept.node == node)
                        return name == "user.qra.state" ? kept.state : kept.reason;
            }
            // As `qra which` words them: every archive asked with its own lookup.
            const auto key = dat::ResourceKey{file->namespace_, file->file_id};
            // Asks all archives even for a node in one archive's own tree, since the reason for a
            // copy's state depends on the winner among them.
            const content::KeyProvenance provenance = content::key_provenance(archives_, key);
            Provenance found{.node = node, .state = {}, .reason = {}};
            // Both the archive and the index position must match to pick this very entry. If none
            // does, state and reason stay empty and are remembered that way.
            for (const content::ArchiveCopy& copy : provenance.copies)
                if (copy.archive == file->archive && copy.index_position == file->index_position) {
                    found.state = std::string(content::copy_state_text(copy.state));
                    found.reason =
                        content::copy_reason(provenance.copies, provenance.winner, copy, archives_);
                }
            // Copied out before found is moved into the store. State and reason are kept together,
            // so asking for one and then the other costs one lookup while the result is still
            // held.
            std::string value = name == "user.qra.state" ? found.state : found.reason;
            const std::lock_guard lock(provenance_mutex_);
            // Drops the result stored first, whether or not it was used since, so the store never
            // exceeds kProvenanceKept.
            if (provenance_.size() >= kProvenanceKept)
                provenance_.erase(provenance_.begin());
            provenance_.push_back(std::move(found));
            return value;
        },
        [] { return platform::out_of_memory_error("failed to read an attribute"); });
}

} // namespace quellmar::mount
