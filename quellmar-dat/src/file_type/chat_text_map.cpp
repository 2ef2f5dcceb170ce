// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "text_hash_map.hpp"

namespace quellmar::dat {

template <typename Value> ChatTextMap<Value>::ChatTextMap() = default;
template <typename Value> ChatTextMap<Value>::ChatTextMap(ChatTextMap&&) noexcept = default;
template <typename Value>
ChatTextMap<Value>& ChatTextMap<Value>::operator=(ChatTextMap&&) noexcept = default;
template <typename Value> ChatTextMap<Value>::~ChatTextMap() = default;

template <typename Value>
ChatTextMap<Value>::ChatTextMap(std::unique_ptr<const TextHashMap<Value>> map)
    : map_(std::move(map)) {}

template <typename Value> std::size_t ChatTextMap<Value>::size() const {
    return map_ ? map_->size() : 0;
}

template <typename Value>
typename ChatTextMap<Value>::value_type ChatTextMap<Value>::at(std::size_t position) const {
    return map_->at(position);
}

template <typename Value>
std::optional<Value> ChatTextMap<Value>::find(std::string_view key) const {
    return map_ ? map_->find(key) : std::nullopt;
}

template class ChatTextMap<std::string_view>;
template class ChatTextMap<ChatEmoteData>;

} // namespace quellmar::dat
