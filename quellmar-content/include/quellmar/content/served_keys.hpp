// SPDX-License-Identifier: MIT
#pragma once

// What a program that serves the content key by key uses (a file system, a script's bindings,
// a report): every key that the client resolves, with the copy that serves it, in one compact
// table built by one merged listing and looked up by bisection.

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::content {

// The rows of one namespace: [first_row, first_row + rows), by id.
struct ServedNamespace {
    dat::ResourceNamespace namespace_;
    std::size_t first_row = 0;
    std::size_t rows = 0;
};

// Where the stored bytes of a served copy lie: two rows with equal identities serve the same
// bytes, so a reader that caches decoded payloads may share one copy between them.
struct PayloadIdentity {
    std::uint32_t archive = 0;
    std::uint64_t offset = 0;
    std::uint32_t stored_size = 0;
    std::uint8_t flags = 0; // the entry's flags: whether the bytes are a compressed frame

    friend bool operator==(const PayloadIdentity&, const PayloadIdentity&) = default;
};

// What the merged listing warned of while the table was built, for the caller to report: a
// span whose ids descend (its lookups may miss ids), or an index block that could not be read
// (the rest of that span is left out, so the table may serve older copies of its keys).
struct ServedKeysWarning {
    enum class Kind { span_out_of_order, index_read_failed };
    Kind kind = Kind::span_out_of_order;
    std::size_t archive = 0;
    dat::ResourceNamespace namespace_;
    std::uint32_t index_position = 0;     // span_out_of_order: where the ids descend
    std::optional<dat::DatError> error{}; // index_read_failed: why
};

// Every served key of the content in listing order (namespace, then id), one row each, kept
// as columns so that a caller may hand any of them on without a copy: about 36 bytes per key.
// Row r is the key (namespace_of(r), file_ids()[r]), served by the entry at
// index_positions()[r] of archive archives()[r] in mount order, whose fields the other columns
// hold. The content is taken as it was when the table was built.
class ServedKeyTable {
public:
    [[nodiscard]] std::size_t size() const { return file_ids_.size(); }
    [[nodiscard]] bool empty() const { return file_ids_.empty(); }

    [[nodiscard]] std::span<const ServedNamespace> namespaces() const { return namespaces_; }
    [[nodiscard]] std::span<const std::uint32_t> file_ids() const { return file_ids_; }
    [[nodiscard]] std::span<const std::uint32_t> archives() const { return archives_; }
    [[nodiscard]] std::span<const std::uint32_t> index_positions() const {
        return index_positions_;
    }
    [[nodiscard]] std::span<const std::uint32_t> type_ids() const { return type_ids_; }
    [[nodiscard]] std::span<const std::uint64_t> offsets() const { return offsets_; }
    [[nodiscard]] std::span<const std::uint32_t> sizes() const { return sizes_; }
    [[nodiscard]] std::span<const std::uint32_t> stored_sizes() const { return stored_sizes_; }
    [[nodiscard]] std::span<const std::uint8_t> flags() const { return flags_; }
    [[nodiscard]] std::span<const std::uint8_t> storage_ids() const { return storage_ids_; }
    [[nodiscard]] std::span<const std::uint16_t> reserved() const { return reserved_; }

    // What the listing warned of while the table was built.
    [[nodiscard]] std::span<const ServedKeysWarning> warnings() const { return warnings_; }

    // The position in namespaces() of the namespace that row `row` belongs to, by bisection.
    [[nodiscard]] std::size_t namespace_of(std::size_t row) const;
    // The row that serves the key, by bisection; empty when no archive serves it.
    [[nodiscard]] std::optional<std::size_t> find(const dat::ResourceNamespace& namespace_,
                                                  std::uint32_t file_id) const;
    // The same for a key whose label is a caller's text: empty too for a label that no
    // namespace can have.
    [[nodiscard]] std::optional<std::size_t> find(const dat::ResourceKey& key) const;
    // The position in namespaces() of the namespace, by bisection.
    [[nodiscard]] std::optional<std::size_t>
    find_namespace(const dat::ResourceNamespace& namespace_) const;

    // The key of row `row`; its label is a view into the table.
    [[nodiscard]] dat::ResourceKey key(std::size_t row) const;
    // The serving entry of row `row`, as its archive's index holds it.
    [[nodiscard]] dat::QraEntry entry(std::size_t row) const;
    [[nodiscard]] PayloadIdentity payload(std::size_t row) const;

private:
    friend class ServedKeyTableBuilder;

    std::vector<ServedNamespace> namespaces_;
    std::vector<std::uint32_t> file_ids_;
    std::vector<std::uint32_t> archives_;
    std::vector<std::uint32_t> index_positions_;
    std::vector<std::uint32_t> type_ids_;
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint32_t> sizes_;
    std::vector<std::uint32_t> stored_sizes_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint8_t> storage_ids_;
    std::vector<std::uint16_t> reserved_;
    std::vector<ServedKeysWarning> warnings_;
};

// The table of the keys that the archives serve through `filter`, by one merged listing. Fails
// only for want of memory ("failed to list the content"). `progress`, when given, counts
// the index entries listed, as list_merged does.
[[nodiscard]] tl::expected<ServedKeyTable, platform::ErrorChain>
build_served_key_table(std::span<const MountedArchive> archives, const ListingFilter& filter = {},
                       platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::content
