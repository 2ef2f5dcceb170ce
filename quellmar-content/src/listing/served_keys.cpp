// SPDX-License-Identifier: MIT
#include "quellmar/content/served_keys.hpp"

#include "quellmar/platform/out_of_memory.hpp"

#include <algorithm>
#include <utility>

namespace quellmar::content {

// Fills a table from the merged listing, one row per served key.
class ServedKeyTableBuilder final : public ListingObserver {
public:
    // Appends one value to each row column, so that an index means the same row in all of them.
    // Namespaces are stored once, as a range of rows, which works because the listing reports the
    // keys of a namespace together.
    void key(const ListedKey& key) override {
        // The range is opened before the columns grow, while the table's size is still the number
        // of the row about to be added: after three rows of one namespace, the next gets first_row
        // 3.
        if (table_.namespaces_.empty() || table_.namespaces_.back().namespace_ != *key.namespace_)
            table_.namespaces_.push_back({*key.namespace_, table_.size(), 0});
        // Only the winning copy becomes a row; the key's other copies are not kept.
        const ArchiveCopy& copy = key.copies[key.winner];
        table_.file_ids_.push_back(key.file_id);
        table_.archives_.push_back(static_cast<std::uint32_t>(copy.archive));
        table_.index_positions_.push_back(copy.index_position);
        table_.type_ids_.push_back(copy.entry.type_id);
        table_.offsets_.push_back(copy.entry.offset);
        table_.sizes_.push_back(copy.entry.size);
        table_.stored_sizes_.push_back(copy.entry.comp_size);
        table_.flags_.push_back(copy.entry.flags);
        table_.storage_ids_.push_back(copy.entry.storage_id);
        table_.reserved_.push_back(copy.entry.reserved);
        ++table_.namespaces_.back().rows;
    }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t index_position) override {
        table_.warnings_.push_back(
            {ServedKeysWarning::Kind::span_out_of_order, archive, namespace_, index_position});
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        // A failed read has no entry to point at, so the position is 0 and the error carries the
        // reason.
        table_.warnings_.push_back(
            {ServedKeysWarning::Kind::index_read_failed, archive, namespace_, 0, error});
    }

    // Moves the table out, so it is called once, after the listing has reported its last key.
    [[nodiscard]] ServedKeyTable take() {
        // Growth by doubling leaves up to half of each column unused; a table kept for the
        // life of a mount gives it back.
        auto fit = [](auto& column) { column.shrink_to_fit(); };
        fit(table_.namespaces_);
        fit(table_.file_ids_);
        fit(table_.archives_);
        fit(table_.index_positions_);
        fit(table_.type_ids_);
        fit(table_.offsets_);
        fit(table_.sizes_);
        fit(table_.stored_sizes_);
        fit(table_.flags_);
        fit(table_.storage_ids_);
        fit(table_.reserved_);
        return std::move(table_);
    }

private:
    ServedKeyTable table_;
};

// Finds the first namespace that starts after the row and steps back one: with first rows 0, 3 and
// 7, row 5 stops at the third and gives index 1. The row must exist, since in an empty table there
// is nothing to step back to.
std::size_t ServedKeyTable::namespace_of(std::size_t row) const {
    auto after =
        std::upper_bound(namespaces_.begin(), namespaces_.end(), row,
                         [](std::size_t r, const ServedNamespace& ns) { return r < ns.first_row; });
    return static_cast<std::size_t>(after - namespaces_.begin()) - 1;
}

// Bisects, so it relies on the listing having reported the namespaces in ascending order.
std::optional<std::size_t>
ServedKeyTable::find_namespace(const dat::ResourceNamespace& namespace_) const {
    auto at = std::lower_bound(namespaces_.begin(), namespaces_.end(), namespace_,
                               [](const ServedNamespace& ns, const dat::ResourceNamespace& n) {
                                   return ns.namespace_ < n;
                               });
    // The bound is the first namespace not less than the one wanted, which may be a different one.
    if (at == namespaces_.end() || at->namespace_ != namespace_)
        return std::nullopt;
    return static_cast<std::size_t>(at - namespaces_.begin());
}

// Narrows to the namespace's rows and then bisects their ids. The ids need to ascend only within
// one namespace; the column as a whole does not.
std::optional<std::size_t> ServedKeyTable::find(const dat::ResourceNamespace& namespace_,
                                                std::uint32_t file_id) const {
    const std::optional<std::size_t> n = find_namespace(namespace_);
    if (!n)
        return std::nullopt;
    const ServedNamespace& ns = namespaces_[*n];
    auto first = file_ids_.begin() + static_cast<std::ptrdiff_t>(ns.first_row);
    auto last = first + static_cast<std::ptrdiff_t>(ns.rows);
    auto at = std::lower_bound(first, last, file_id);
    if (at == last || *at != file_id)
        return std::nullopt;
    // Counted from the start of the column, not of the namespace, so that the result is a row for
    // key(), entry() and payload(): the second id of a namespace with first_row 3 is row 4.
    return static_cast<std::size_t>(at - file_ids_.begin());
}

// A label that is no valid namespace cannot be in the table, so it counts as not found rather than
// as an error.
std::optional<std::size_t> ServedKeyTable::find(const dat::ResourceKey& key) const {
    auto namespace_ = dat::ResourceNamespace::new_(key.namespace_);
    if (!namespace_)
        return std::nullopt;
    return find(*namespace_, key.file_id);
}

dat::ResourceKey ServedKeyTable::key(std::size_t row) const {
    return {namespaces_[namespace_of(row)].namespace_.as_str(), file_ids_[row]};
}

// Puts an index entry back together from the columns, with the namespace taken from the range that
// holds the row.
dat::QraEntry ServedKeyTable::entry(std::size_t row) const {
    dat::QraEntry entry;
    entry.namespace_ = namespaces_[namespace_of(row)].namespace_.bytes();
    entry.file_id = file_ids_[row];
    entry.type_id = type_ids_[row];
    entry.offset = offsets_[row];
    entry.size = sizes_[row];
    entry.comp_size = stored_sizes_[row];
    entry.flags = flags_[row];
    entry.storage_id = storage_ids_[row];
    entry.reserved = reserved_[row];
    return entry;
}

// Leaves out the id, the type and the unpacked size, so keys that share an archive, offset, stored
// size and flags give equal values.
PayloadIdentity ServedKeyTable::payload(std::size_t row) const {
    return {archives_[row], offsets_[row], stored_sizes_[row], flags_[row]};
}

tl::expected<ServedKeyTable, platform::ErrorChain>
build_served_key_table(std::span<const MountedArchive> archives, const ListingFilter& filter,
                       platform::ProgressCounters* progress) {
    return platform::reporting_out_of_memory(
        "failed to list the content", [&]() -> tl::expected<ServedKeyTable, platform::ErrorChain> {
            ServedKeyTableBuilder builder;
            // A listing that fails drops the rows gathered so far: the caller gets a whole table
            // or an error.
            if (auto listed = list_merged(archives, filter, builder, progress); !listed)
                return tl::unexpected(std::move(listed.error()));
            return builder.take();
        });
}

} // namespace quellmar::content
