// SPDX-License-Identifier: MIT
#pragma once

#include "chat_pose_texts.hpp"
#include "quellmar/dat/file_type/packed_text.hpp"
#include "text_hash.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quellmar::dat {

template <typename Value> class ChatTextMap;

// The hash map behind a ChatTextMap: entries of packed text references in the order their
// keys first came, and open-addressing slots that index them. Filled once while the table is
// decoded, then only read.
template <typename Value> class TextHashMap {
public:
    static constexpr std::size_t kValueTexts = std::is_same_v<Value, ChatEmoteData> ? 2 : 1;
    using value_type = std::pair<std::string_view, Value>;
    // The key's text, then the value's texts.
    using Entry = std::array<PackedText, 1 + kValueTexts>;

    // Room for `count` entries, taken before any is inserted, so that the map never grows.
    // The texts must outlive the map.
    TextHashMap(const ChatPoseTexts& texts, std::size_t count);

    // A later entry with the same key replaces the earlier one's value.
    void insert_or_assign(const Entry& entry) { insert_or_assign(entry, prepare(entry)); }
    // The same in two steps, for a caller that inserts a run of entries: prepare() hashes the
    // key and asks memory for the slot where the probe begins; inserting the entry after the
    // next one is prepared lets that read overlap the work in between. Entries must still be
    // inserted in their order.
    std::uint64_t prepare(const Entry& entry) const;
    void insert_or_assign(const Entry& entry, std::uint64_t hash);

    std::size_t size() const { return entries_.size(); }
    value_type at(std::size_t position) const { return pair_of(entries_[position]); }
    std::optional<Value> find(std::string_view key) const;

    // How many slots the inserts have looked at: what decoding a table costs, whatever the
    // texts in it.
    std::uint64_t insert_probes() const { return insert_probes_; }

private:
    struct Probe {
        std::uint32_t* slot;
        std::size_t slots_seen;
    };

    // The slot that holds `key`, or the empty slot where it belongs.
    Probe slot_of(std::string_view key, std::uint64_t hash) const;

    value_type pair_of(const Entry& entry) const {
        if constexpr (kValueTexts == 1)
            return {texts_->text(entry[0]), texts_->text(entry[1])};
        else
            return {texts_->text(entry[0]),
                    ChatEmoteData{texts_->text(entry[1]), texts_->text(entry[2])}};
    }

    const ChatPoseTexts* texts_;
    TextHashKey key_;
    std::vector<Entry> entries_;
    // Open addressing: each slot holds 16 bits of the key's keyed hash above the entry's
    // index + 1; 0 is an empty slot. A table holds at most 65,535 entries per map.
    std::unique_ptr<std::uint32_t[]> slots_;
    std::size_t slot_mask_ = 0;
    std::uint64_t insert_probes_ = 0;
};

extern template class TextHashMap<std::string_view>;
extern template class TextHashMap<ChatEmoteData>;

// What the decoder and the tests reach inside a ChatTextMap (whose definition the caller
// includes).
struct ChatTextMapAccess {
    template <typename Value>
    static ChatTextMap<Value> wrap(std::unique_ptr<const TextHashMap<Value>> map) {
        return ChatTextMap<Value>(std::move(map));
    }

    // The map's hash map; null when the map is empty because it was never filled.
    template <typename Value>
    static const TextHashMap<Value>* hash_map_of(const ChatTextMap<Value>& map) {
        return map.built();
    }
};

} // namespace quellmar::dat
