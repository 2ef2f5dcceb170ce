// SPDX-License-Identifier: MIT
#include "quellmar/dat/built_map_members.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "text_hash_map.hpp"

namespace quellmar::dat {

// Instantiates BuiltMap for the two chat maps, one with a single text as value and one with
// ChatEmoteData, where TextHashMap is fully defined.
template class BuiltMap<TextHashMap<std::string_view>,
                        std::pair<std::string_view, std::string_view>, std::string_view>;
template class BuiltMap<TextHashMap<ChatEmoteData>, std::pair<std::string_view, ChatEmoteData>,
                        ChatEmoteData>;

} // namespace quellmar::dat
