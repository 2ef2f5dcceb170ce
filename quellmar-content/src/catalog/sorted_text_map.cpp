// SPDX-License-Identifier: MIT
#include "catalog/sorted_records.hpp"
#include "quellmar/content/soul_emote.hpp"

#include <algorithm>

namespace quellmar::content {

template <typename Record> SortedTextMap<Record>::SortedTextMap() = default;
template <typename Record> SortedTextMap<Record>::SortedTextMap(SortedTextMap&&) noexcept = default;
template <typename Record>
SortedTextMap<Record>& SortedTextMap<Record>::operator=(SortedTextMap&&) noexcept = default;
template <typename Record> SortedTextMap<Record>::~SortedTextMap() = default;

template <typename Record>
SortedTextMap<Record>::SortedTextMap(std::unique_ptr<const SortedRecords<Record>> records)
    : records_(std::move(records)) {}

template <typename Record> std::size_t SortedTextMap<Record>::size() const {
    return records_ ? records_->size() : 0;
}

template <typename Record> Record SortedTextMap<Record>::at(std::size_t position) const {
    return records_->at(position);
}

template <typename Record>
std::optional<Record> SortedTextMap<Record>::find(std::string_view key) const {
    return records_ ? records_->find(key) : std::nullopt;
}

template <typename Record>
void SortedTextMap<Record>::find_each(std::span<const std::string_view> keys,
                                      std::span<std::optional<Record>> found) const {
    if (records_) {
        records_->find_each(keys, found);
        return;
    }
    std::fill(found.begin(), found.end(), std::nullopt);
}

template class SortedTextMap<SoulEmoteToken>;
template class SortedTextMap<SoulEmotePose>;

} // namespace quellmar::content
