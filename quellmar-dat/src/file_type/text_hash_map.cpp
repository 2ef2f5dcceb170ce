// SPDX-License-Identifier: MIT
#include "text_hash_map.hpp"

namespace quellmar::dat {

namespace {

// Finds keys by linear probing over slots that refer to entries kept in insertion order. Each slot
// packs a hash tag in its upper half and the entry's index + 1 in its lower half, so most
// mismatches are settled without reading a text. Inserting and finding share slot_of, which needs
// at least one empty slot to end its search for an absent key.
constexpr std::uint32_t kIndexMask = 0xFFFF;

std::uint32_t tag_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 48) << 16;
}

} // namespace

template <typename Value>
TextHashMap<Value>::TextHashMap(const ChatPoseTexts& texts, std::size_t count)
    : texts_(&texts), key_(process_text_hash_key()) {
    entries_.reserve(count);
    // At most two thirds full, so that probe runs stay short.
    std::size_t slots = 8;
    // For 100 entries the bound is 150, which gives 256 slots; the size stays a power of two so
    // that slot_mask_ can wrap the index.
    while (slots < count + count / 2)
        slots *= 2;
    slots_ = std::make_unique<std::uint32_t[]>(slots);
    slot_mask_ = slots - 1;
}

template <typename Value>
typename TextHashMap<Value>::Probe TextHashMap<Value>::slot_of(std::string_view key,
                                                               std::uint64_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    std::size_t seen = 1;
    for (std::size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_, ++seen) {
        std::uint32_t* slot = &slots_[i];
        if (*slot == 0)
            return {slot, seen};
        if ((*slot & ~kIndexMask) == tag &&
            texts_->text(entries_[(*slot & kIndexMask) - 1][0]) == key)
            return {slot, seen};
    }
}

template <typename Value> std::uint64_t TextHashMap<Value>::prepare(const Entry& entry) const {
    const std::uint64_t hash = hash_text(texts_->text(entry[0]), key_);
    __builtin_prefetch(&slots_[hash & slot_mask_]);
    return hash;
}

template <typename Value>
void TextHashMap<Value>::insert_or_assign(const Entry& entry, std::uint64_t hash) {
    const std::string_view key = texts_->text(entry[0]);
    const auto [slot, seen] = slot_of(key, hash);
    insert_probes_ += seen;
    if (*slot != 0) {
        // The entry keeps its position, so a repeated key does not change the order of the map.
        entries_[(*slot & kIndexMask) - 1] = entry;
        return;
    }
    // Pushed first, so that the new size is the entry's index + 1 and the slot can never be 0.
    entries_.push_back(entry);
    *slot = tag_of(hash) | static_cast<std::uint32_t>(entries_.size());
}

template <typename Value>
std::optional<Value> TextHashMap<Value>::find(std::string_view key) const {
    const std::uint32_t* slot = slot_of(key, hash_text(key, key_)).slot;
    if (*slot == 0)
        return std::nullopt;
    return pair_of(entries_[(*slot & kIndexMask) - 1]).second;
}

template class TextHashMap<std::string_view>;
template class TextHashMap<ChatEmoteData>;

} // namespace quellmar::dat
