// SPDX-License-Identifier: MIT
#include "catalog/sorted_records.hpp"
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/dat/built_map_members.hpp"

#include <algorithm>

namespace quellmar::content {

// Answers every key in one call. Without built records the whole of found is set to nullopt, so
// results left there by an earlier call cannot pass for matches.
template <typename Record>
void SortedTextMap<Record>::find_each(std::span<const std::string_view> keys,
                                      std::span<std::optional<Record>> found) const {
    if (const SortedRecords<Record>* records = this->built()) {
        records->find_each(keys, found);
        return;
    }
    std::fill(found.begin(), found.end(), std::nullopt);
}

} // namespace quellmar::content

namespace quellmar::dat {

// The explicit instantiations in this source cover two record types. A further type needs its own
// BuiltMap line here and its own SortedTextMap line below, or its users fail to link.
template class BuiltMap<content::SortedRecords<content::SoulEmoteToken>, content::SoulEmoteToken,
                        content::SoulEmoteToken>;
template class BuiltMap<content::SortedRecords<content::SoulEmotePose>, content::SoulEmotePose,
                        content::SoulEmotePose>;

} // namespace quellmar::dat

namespace quellmar::content {

template class SortedTextMap<SoulEmoteToken>;
template class SortedTextMap<SoulEmotePose>;

} // namespace quellmar::content
