// SPDX-License-Identifier: MIT
#include "quellmar/mount/view.hpp"

#include "quellmar/content/extract.hpp"
#include "quellmar/content/extracted_tree.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"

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
    if (name.size() != 8)
        return std::nullopt;
    std::uint32_t id = 0;
    for (const char c : name) {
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

std::string file_name_of(std::uint32_t id) { return fmt::format("{:08X}", id); }

constexpr std::array<std::string_view, 7> kAttributeNames{
    "user.qra.key",   "user.qra.archive", "user.qra.position",   "user.qra.state",
    "user.qra.reason", "user.qra.flags",  "user.qra.stored_size"};

constexpr std::size_t kProvenanceKept = 32;

} // namespace

tl::expected<std::unique_ptr<ResolvedView>, ErrorChain>
ResolvedView::build(const content::MountedContent& content, const ViewOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<std::unique_ptr<ResolvedView>, ErrorChain> {
            auto table = content::build_served_key_table(content.archives);
            if (!table)
                return tl::unexpected(std::move(table.error()));
            for (const content::ServedKeysWarning& warning : table->warnings())
                if (warning.kind == content::ServedKeysWarning::Kind::index_read_failed)
                    return tl::unexpected(ErrorChain::from_links(
                        fmt::format("failed to read the index of {} (namespace {})",
                                    platform::display_path(
                                        content.archives[warning.archive].path),
                                    warning.namespace_.as_str()),
                        {warning.error ? warning.error->text() : std::string()}));
            std::unique_ptr<ResolvedView> view(new ResolvedView());
            view->archives_ = content.archives;
            view->table_ = std::move(*table);
            view->raw_ = options.raw;
            view->folders_.push_back({});
            std::map<std::pair<std::size_t, std::string>, std::size_t, std::less<>> made;
            const auto namespaces = view->table_.namespaces();
            for (std::size_t n = 0; n < namespaces.size(); ++n) {
                if (namespaces[n].rows == 0)
                    continue;
                // The folders of extract's path of the namespace's files.
                const std::string path = content::entry_path(namespaces[n].namespace_.as_str(), 0);
                const std::string_view folders_path =
                    std::string_view(path).substr(0, path.rfind('/'));
                std::size_t at = 0;
                for (std::size_t start = 0; start <= folders_path.size();) {
                    std::size_t end = folders_path.find('/', start);
                    if (end == std::string_view::npos)
                        end = folders_path.size();
                    std::string part(folders_path.substr(start, end - start));
                    auto [found, inserted] =
                        made.try_emplace({at, part}, view->folders_.size());
                    if (inserted) {
                        view->folders_.push_back({std::move(part), at, {}, std::nullopt});
                        view->folders_[at].children.push_back(found->second);
                    }
                    at = found->second;
                    start = end + 1;
                }
                view->folders_[at].namespace_index = n;
            }
            for (Folder& folder : view->folders_)
                std::sort(folder.children.begin(), folder.children.end(),
                          [&](std::size_t a, std::size_t b) {
                              return view->folders_[a].name < view->folders_[b].name;
                          });
            return view;
        },
        [] { return platform::out_of_memory_error("failed to build the mounted tree"); });
}

std::optional<std::size_t> ResolvedView::row_of(NodeId node) const {
    if (node < file_node(0) || node > last_node())
        return std::nullopt;
    return static_cast<std::size_t>(node - file_node(0));
}

std::optional<NodeId> ResolvedView::lookup(NodeId parent, std::string_view name) const {
    if (parent < kRootNode || parent > folders_.size())
        return std::nullopt;
    const Folder& folder = folders_[parent - 1];
    if (parent == kRootNode && name == content::kManifestName)
        return manifest_node();
    if (auto id = file_id_of_name(name)) {
        if (!folder.namespace_index)
            return std::nullopt;
        const content::ServedNamespace& served = table_.namespaces()[*folder.namespace_index];
        const auto ids = table_.file_ids().subspan(served.first_row, served.rows);
        const auto found = std::lower_bound(ids.begin(), ids.end(), *id);
        if (found == ids.end() || *found != *id)
            return std::nullopt;
        return file_node(served.first_row + static_cast<std::size_t>(found - ids.begin()));
    }
    const auto found = std::lower_bound(
        folder.children.begin(), folder.children.end(), name,
        [&](std::size_t child, std::string_view wanted) { return folders_[child].name < wanted; });
    if (found == folder.children.end() || folders_[*found].name != name)
        return std::nullopt;
    return *found + 1;
}

NodeAttributes ResolvedView::folder_attributes(std::size_t folder) const {
    return {.node = folder + 1,
            .kind = NodeKind::folder,
            .size = 0,
            .links = static_cast<std::uint32_t>(2 + folders_[folder].children.size())};
}

NodeAttributes ResolvedView::file_attributes(std::size_t row) const {
    return {.node = file_node(row),
            .kind = NodeKind::file,
            .size = content::extracted_file_size(table_.entry(row), raw_),
            .links = 1};
}

std::optional<NodeAttributes> ResolvedView::attributes(NodeId node) const {
    if (node >= kRootNode && node <= folders_.size())
        return folder_attributes(node - 1);
    if (node == manifest_node()) {
        auto size = manifest_size();
        return NodeAttributes{.node = node,
                              .kind = NodeKind::manifest,
                              .size = size ? *size : 0,
                              .links = 1};
    }
    if (auto row = row_of(node))
        return file_attributes(*row);
    return std::nullopt;
}

std::optional<NodeId> ResolvedView::parent(NodeId node) const {
    if (node >= kRootNode && node <= folders_.size())
        return folders_[node - 1].parent + 1;
    if (node == manifest_node())
        return kRootNode;
    if (auto row = row_of(node)) {
        const std::size_t n = table_.namespace_of(*row);
        for (std::size_t f = 0; f < folders_.size(); ++f)
            if (folders_[f].namespace_index == n)
                return f + 1;
    }
    return std::nullopt;
}

bool ResolvedView::list(NodeId node, std::uint64_t position,
                        const std::function<bool(const FolderEntry&)>& take) const {
    if (node < kRootNode || node > folders_.size())
        return false;
    const std::size_t f = node - 1;
    const Folder& folder = folders_[f];
    const std::uint64_t children = folder.children.size();
    const std::uint64_t manifests = node == kRootNode ? 1 : 0;
    const content::ServedNamespace* served =
        folder.namespace_index ? &table_.namespaces()[*folder.namespace_index] : nullptr;
    const std::uint64_t files = served != nullptr ? served->rows : 0;
    const std::uint64_t end = 2 + children + manifests + files;
    std::string name;
    for (; position < end; ++position) {
        FolderEntry entry;
        entry.next_position = position + 1;
        if (position == 0) {
            entry.name = ".";
            entry.attributes = folder_attributes(f);
        } else if (position == 1) {
            entry.name = "..";
            entry.attributes = folder_attributes(folder.parent);
        } else if (position < 2 + children) {
            const std::size_t child = folder.children[position - 2];
            entry.name = folders_[child].name;
            entry.attributes = folder_attributes(child);
        } else if (position < 2 + children + manifests) {
            entry.name = content::kManifestName;
            entry.attributes = *attributes(manifest_node());
        } else {
            const std::size_t row = served->first_row + (position - 2 - children - manifests);
            name = file_name_of(table_.file_ids()[row]);
            entry.name = name;
            entry.attributes = file_attributes(row);
        }
        if (!take(entry))
            break;
    }
    return true;
}

std::string ResolvedView::record_line(std::size_t row) const {
    const std::uint32_t archive = table_.archives()[row];
    const content::ServedNamespace& served = table_.namespaces()[table_.namespace_of(row)];
    std::string line = content::manifest_line(content::extracted_file_record(
        served.namespace_.as_str(), table_.file_ids()[row], table_.entry(row), raw_,
        archives_[archive].name(), manifest_->shown[archive]));
    line += '\n';
    return line;
}

tl::expected<const ResolvedView::ManifestIndex*, ErrorChain> ResolvedView::manifest_index() const {
    std::call_once(manifest_once_, [&] {
        try {
            manifest_ = std::make_unique<ManifestIndex>();
            for (const content::MountedArchive& archive : archives_)
                manifest_->shown.push_back(platform::display_path(archive.path));
            for (const std::string& label : content::namespaces_without_files(
                     archives_, [&](const dat::ResourceNamespace& namespace_) {
                         auto n = table_.find_namespace(namespace_);
                         return n && table_.namespaces()[*n].rows > 0;
                     })) {
                manifest_->head += content::declared_namespace_line(label);
                manifest_->head += '\n';
            }
            std::uint64_t offset = 0;
            manifest_->checkpoints.reserve(table_.size() / kCheckpointRows + 1);
            for (std::size_t row = 0; row < table_.size(); ++row) {
                if (row % kCheckpointRows == 0)
                    manifest_->checkpoints.push_back(offset);
                offset += record_line(row).size();
            }
            manifest_->size = manifest_->head.size() + offset;
        } catch (const std::bad_alloc&) {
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
            if (offset >= index.size || size == 0)
                return bytes;
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, index.size - offset));
            bytes.reserve(size);
            if (offset < index.head.size()) {
                bytes = index.head.substr(offset, size);
                offset = index.head.size();
            }
            if (bytes.size() == size)
                return bytes;
            // From the checkpoint at or before the offset, a line at a time.
            const std::uint64_t records_offset = offset - index.head.size();
            const auto after = std::upper_bound(index.checkpoints.begin(), index.checkpoints.end(),
                                                records_offset);
            const auto checkpoint = static_cast<std::size_t>(after - index.checkpoints.begin() - 1);
            std::uint64_t at = index.checkpoints[checkpoint];
            for (std::size_t row = checkpoint * kCheckpointRows;
                 row < table_.size() && bytes.size() < size; ++row) {
                const std::string line = record_line(row);
                const std::uint64_t line_end = at + line.size();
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

std::span<const std::string_view> ResolvedView::attribute_names() { return kAttributeNames; }

tl::expected<std::optional<std::string>, ErrorChain>
ResolvedView::attribute(NodeId node, std::string_view name) const {
    const auto row = row_of(node);
    if (!row)
        return std::nullopt;
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<std::optional<std::string>, ErrorChain> {
            const std::uint32_t archive = table_.archives()[*row];
            const dat::QraEntry entry = table_.entry(*row);
            if (name == "user.qra.key")
                return content::format_resource_key(table_.key(*row).namespace_,
                                                    table_.file_ids()[*row]);
            if (name == "user.qra.archive")
                return std::string(archives_[archive].name());
            if (name == "user.qra.position")
                return fmt::format("{}", archive + 1);
            if (name == "user.qra.flags")
                return fmt::format("{}", entry.flags);
            if (name == "user.qra.stored_size")
                return fmt::format("{}", entry.comp_size);
            if (name != "user.qra.state" && name != "user.qra.reason")
                return std::nullopt;
            {
                const std::lock_guard lock(provenance_mutex_);
                for (const Provenance& kept : provenance_)
                    if (kept.row == *row)
                        return name == "user.qra.state" ? kept.state : kept.reason;
            }
            // As `qra which` words them: every archive asked with its own lookup.
            const content::KeyProvenance provenance =
                content::key_provenance(archives_, table_.key(*row));
            Provenance found{.row = *row,
                             .state = std::string(content::copy_state_text(
                                 content::CopyState::wins)),
                             .reason = {}};
            for (const content::ArchiveCopy& copy : provenance.copies)
                if (copy.archive == archive &&
                    copy.index_position == table_.index_positions()[*row]) {
                    found.state = std::string(content::copy_state_text(copy.state));
                    found.reason = content::copy_reason(provenance.copies, provenance.winner,
                                                        copy, archives_);
                }
            std::string value = name == "user.qra.state" ? found.state : found.reason;
            const std::lock_guard lock(provenance_mutex_);
            if (provenance_.size() >= kProvenanceKept)
                provenance_.erase(provenance_.begin());
            provenance_.push_back(std::move(found));
            return value;
        },
        [] { return platform::out_of_memory_error("failed to read an attribute"); });
}

} // namespace quellmar::mount
