// SPDX-License-Identifier: MIT
#include "quellmar/content/soul_emote.hpp"

#include "catalog/sorted_records.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <cstring>

namespace quellmar::content {

namespace {

using TokenTexts = SortedRecords<SoulEmoteToken>::Texts;
using PoseTexts = SortedRecords<SoulEmotePose>::Texts;

// Copies texts into one preallocated buffer and hands out where each copy lies.
class TextCopier {
public:
    explicit TextCopier(char* texts) : texts_(texts) {}

    // Appends the text at used_ and returns its offset and length instead of a pointer. Copying a
    // 4-byte text and then a 5-byte one gives (0, 4) and (4, 5). There is no bounds check here, so
    // the buffer must hold the sum of all texts that will be copied.
    dat::PackedText copy(std::string_view text) {
        // An empty text takes no room, and leaving early keeps memcpy away from a view whose data
        // pointer may be null.
        if (text.empty())
            return {};
        std::memcpy(texts_ + used_, text.data(), text.size());
        const dat::PackedText copied(used_, text.size());
        used_ += text.size();
        return copied;
    }

private:
    char* texts_;
    std::size_t used_ = 0;
};

// Has to count exactly the texts that token_records and pose_records place. A pose name that is a
// value in one map and a key in the other counts twice, because each occurrence is copied
// separately.
std::size_t text_bytes_of(const dat::ChatPoseTable& table) {
    std::size_t text_bytes = 0;
    for (const auto& [token, pose] : table.chat_pose_hash)
        text_bytes += token.size() + pose.size();
    for (const auto& [pose, data] : table.chat_emote_hash)
        text_bytes += pose.size() + data.my_emote.size() + data.other_emote.size();
    return text_bytes;
}

// The records of the table's maps, each text placed by `place` (a view to a PackedText).
template <typename Place>
std::vector<TokenTexts> token_records(const dat::ChatPoseTable::PoseHash& hash, Place&& place) {
    std::vector<TokenTexts> tokens;
    tokens.reserve(hash.size());
    for (const auto& [token, pose] : hash)
        tokens.push_back({place(token), place(pose)});
    return tokens;
}

// Takes the key and both emote texts of each entry, in the field order of PoseTexts. The same
// function serves both ways of building the catalog; just `place` differs.
template <typename Place>
std::vector<PoseTexts> pose_records(const dat::ChatPoseTable::EmoteHash& hash, Place&& place) {
    std::vector<PoseTexts> poses;
    poses.reserve(hash.size());
    for (const auto& [pose, data] : hash)
        poses.push_back({place(pose), place(data.my_emote), place(data.other_emote)});
    return poses;
}

// Record appears only in nested types, so it cannot be deduced and callers must name it. The bases
// must be the addresses that the records' offsets were measured from.
template <typename Record>
std::unique_ptr<const SortedRecords<Record>>
sorted(TextBases bases, std::vector<typename SortedRecords<Record>::Texts> records) {
    return std::make_unique<const SortedRecords<Record>>(bases, std::move(records));
}

constexpr std::string_view kBuilding = "failed to build soul emote catalog";

} // namespace

// The records were built against addresses inside texts, so this relies on the move of the buffer
// leaving its bytes where they are.
SoulEmoteCatalog::SoulEmoteCatalog(
    platform::ByteBuffer texts, std::unique_ptr<const SortedRecords<SoulEmoteToken>> sorted_tokens,
    std::unique_ptr<const SortedRecords<SoulEmotePose>> sorted_poses)
    : tokens(std::move(sorted_tokens)), poses(std::move(sorted_poses)), texts_(std::move(texts)) {}

// The form for texts taken from the table: they go into table_texts_, and texts_ keeps its
// default. As above, the bases handed to the records must survive the move.
SoulEmoteCatalog::SoulEmoteCatalog(
    dat::ChatPoseTableTexts texts,
    std::unique_ptr<const SortedRecords<SoulEmoteToken>> sorted_tokens,
    std::unique_ptr<const SortedRecords<SoulEmotePose>> sorted_poses)
    : tokens(std::move(sorted_tokens)), poses(std::move(sorted_poses)),
      table_texts_(std::move(texts)) {}

// Leaves the table untouched and copies its texts, so the catalog does not depend on the table
// afterwards. Running out of memory on the way comes back as an error that carries kBuilding.
tl::expected<SoulEmoteCatalog, platform::ErrorChain>
SoulEmoteCatalog::from_chat_pose_table(const dat::ChatPoseTable& table) {
    return platform::reporting_out_of_memory(
        kBuilding, [&]() -> tl::expected<SoulEmoteCatalog, platform::ErrorChain> {
            // The size is the exact total, so the buffer needs no growing, which would invalidate
            // base, and no clearing, since the copies overwrite every byte.
            auto texts = platform::ByteBuffer::uninitialized(text_bytes_of(table));
            TextCopier copier(reinterpret_cast<char*>(texts.data()));
            const auto copy = [&copier](std::string_view text) { return copier.copy(text); };
            // Both calls share one copier, so the pose texts follow the token texts in the same
            // buffer.
            auto copied_tokens = token_records(table.chat_pose_hash, copy);
            auto copied_poses = pose_records(table.chat_emote_hash, copy);
            const char* base = reinterpret_cast<const char*>(texts.data());
            // Both bases are the same here, because all copies lie in a single buffer.
            auto sorted_tokens = sorted<SoulEmoteToken>({base, base}, std::move(copied_tokens));
            auto sorted_poses = sorted<SoulEmotePose>({base, base}, std::move(copied_poses));
            return SoulEmoteCatalog(std::move(texts), std::move(sorted_tokens),
                                    std::move(sorted_poses));
        });
}

tl::expected<SoulEmoteCatalog, platform::ErrorChain>
SoulEmoteCatalog::from_chat_pose_table(dat::ChatPoseTable&& table) {
    return platform::reporting_out_of_memory(
        kBuilding, [&]() -> tl::expected<SoulEmoteCatalog, platform::ErrorChain> {
            // Whatever happens, the caller's table is left empty: its maps would point into
            // the texts taken here.
            dat::ChatPoseTable taken = std::move(table);
            // The texts stay where the table decoded them, in its contents, and the catalog
            // keeps them: no copy, and no second buffer of texts beside the table's.
            dat::ChatPoseTableTexts texts = taken.take_texts();
            // The maps' views point into the texts just taken, so they can be turned into
            // positions without touching the bytes. That has to happen before each map is dropped.
            const auto locate = [&texts](std::string_view text) { return texts.locate(text); };
            auto located_tokens = token_records(taken.chat_pose_hash, locate);
            // Each map goes as soon as its records are made.
            taken.chat_pose_hash = dat::ChatPoseTable::PoseHash();
            auto located_poses = pose_records(taken.chat_emote_hash, locate);
            // Only positions are needed from here on, so the rest of the table is released before
            // the sorted records are allocated.
            taken = dat::ChatPoseTable();
            auto sorted_tokens = sorted<SoulEmoteToken>(texts.bases(), std::move(located_tokens));
            auto sorted_poses = sorted<SoulEmotePose>(texts.bases(), std::move(located_poses));
            return SoulEmoteCatalog(std::move(texts), std::move(sorted_tokens),
                                    std::move(sorted_poses));
        });
}

// Follows two lookups: the token gives a pose name, and the pose name gives the emote texts. An
// unknown token yields nullopt, while a known token whose pose has no record still resolves, with
// both emote texts left as nullopt.
std::optional<ResolvedSoulEmote> SoulEmoteCatalog::resolve(std::string_view token) const {
    const auto found = tokens.find(token);
    if (!found)
        return std::nullopt;
    ResolvedSoulEmote resolved{found->token, found->pose, std::nullopt, std::nullopt};
    if (const auto pose = poses.find(found->pose)) {
        resolved.my_emote = pose->my_emote;
        resolved.other_emote = pose->other_emote;
    }
    return resolved;
}

} // namespace quellmar::content
