#include "text_hash_map.hpp"

#include <cstring>

namespace quellmar::dat {

namespace {

constexpr std::uint32_t kIndexMask = 0xFFFF;

// A fast hash of a text, eight bytes at a time. Tables come from local files, so no defence
// against chosen collisions is needed.
std::uint64_t hash_text(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = text.size() * kMultiplier;
    const char* bytes = text.data();
    std::size_t left = text.size();
    for (; left >= 8; bytes += 8, left -= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, 8);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 29;
    }
    if (left > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, left);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 29;
    }
    hash *= 0xBF58476D1CE4E5B9ULL;
    return hash ^ (hash >> 32);
}

std::uint32_t tag_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 48) << 16;
}

} // namespace

template <typename Value>
TextHashMap<Value>::TextHashMap(const ChatPoseTexts& texts, std::size_t count) : texts_(&texts) {
    entries_.reserve(count);
    // At most two thirds full, so that probe runs stay short.
    std::size_t slots = 8;
    while (slots < count + count / 2)
        slots *= 2;
    slots_ = std::make_unique<std::uint32_t[]>(slots);
    slot_mask_ = slots - 1;
}

template <typename Value>
std::uint32_t* TextHashMap<Value>::slot_of(std::string_view key, std::uint64_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
        std::uint32_t* slot = &slots_[i];
        if (*slot == 0)
            return slot;
        if ((*slot & ~kIndexMask) == tag &&
            texts_->text(entries_[(*slot & kIndexMask) - 1][0]) == key)
            return slot;
    }
}

template <typename Value> void TextHashMap<Value>::insert_or_assign(const Entry& entry) {
    const std::string_view key = texts_->text(entry[0]);
    const std::uint64_t hash = hash_text(key);
    std::uint32_t* slot = slot_of(key, hash);
    if (*slot != 0) {
        entries_[(*slot & kIndexMask) - 1] = entry;
        return;
    }
    entries_.push_back(entry);
    *slot = tag_of(hash) | static_cast<std::uint32_t>(entries_.size());
}

template <typename Value>
std::optional<Value> TextHashMap<Value>::find(std::string_view key) const {
    const std::uint32_t* slot = slot_of(key, hash_text(key));
    if (*slot == 0)
        return std::nullopt;
    return pair_of(entries_[(*slot & kIndexMask) - 1]).second;
}

template class TextHashMap<std::string_view>;
template class TextHashMap<ChatEmoteData>;

} // namespace quellmar::dat
