#include "quellmar/content/soul_emote.hpp"

#include <algorithm>
#include <cstring>

namespace quellmar::content {

namespace {

using TokenTexts = SortedTextMap<SoulEmoteToken>::Texts;
using PoseTexts = SortedTextMap<SoulEmotePose>::Texts;

// Copies texts into one preallocated buffer and hands out where each copy lies.
class TextCopier {
public:
    // Borrows the buffer and does no bounds check; it must have room for everything that will be
    // copied.
    explicit TextCopier(char* texts) : texts_(texts) {}

    CatalogText copy(std::string_view text) {
        if (text.empty())
            return {};
        std::memcpy(texts_ + used_, text.data(), text.size());
        const CatalogText copied(used_, text.size());
        used_ += text.size();
        return copied;
    }

private:
    char* texts_;
    std::size_t used_ = 0;
};

// Has to count exactly the texts that copy_tokens and copy_poses copy, duplicates included. A
// field added there but not here would be written past the end of the buffer.
std::size_t text_bytes_of(const dat::ChatPoseTable& table) {
    std::size_t text_bytes = 0;
    for (const auto& [token, pose] : table.chat_pose_hash)
        text_bytes += token.size() + pose.size();
    for (const auto& [pose, data] : table.chat_emote_hash)
        text_bytes += pose.size() + data.my_emote.size() + data.other_emote.size();
    return text_bytes;
}

// The token goes first because SortedRecords takes text 0 as the key; the rest must follow the
// field order of the record, which is rebuilt by position.
std::vector<TokenTexts> copy_tokens(const dat::ChatPoseTable::PoseHash& hash, TextCopier& copier) {
    std::vector<TokenTexts> tokens;
    tokens.reserve(hash.size());
    for (const auto& [token, pose] : hash)
        tokens.push_back({copier.copy(token), copier.copy(pose)});
    return tokens;
}

std::vector<PoseTexts> copy_poses(const dat::ChatPoseTable::EmoteHash& hash, TextCopier& copier) {
    std::vector<PoseTexts> poses;
    poses.reserve(hash.size());
    for (const auto& [pose, data] : hash)
        poses.push_back(
            {copier.copy(pose), copier.copy(data.my_emote), copier.copy(data.other_emote)});
    return poses;
}

// Sorts by key with a stable sort and keeps the last record of each run of equal keys, so
// that the result does not depend on the order in which the records were collected. Returns
// the key prefixes of the records kept, in their order.
template <typename Texts>
std::vector<std::uint64_t> sort_unique(std::vector<Texts>& records, const char* texts) {
    // Sorting (prefix, index) pairs keeps the keys out of most comparisons; the index makes
    // the order total, which is what makes the sort stable.
    struct Item {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    const auto key = [&](const Item& item) { return records[item.index][0].in(texts); };
    std::vector<Item> items(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        items[i] = {key_prefix(records[i][0].in(texts)), static_cast<std::uint32_t>(i)};
    std::sort(items.begin(), items.end(), [&key](const Item& a, const Item& b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        if (const int order = key(a).compare(key(b)); order != 0)
            return order < 0;
        return a.index < b.index;
    });

    std::vector<Texts> sorted;
    std::vector<std::uint64_t> prefixes;
    sorted.reserve(items.size());
    prefixes.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i + 1 < items.size() && items[i + 1].prefix == items[i].prefix &&
            key(items[i + 1]) == key(items[i]))
            continue;
        sorted.push_back(records[items[i].index]);
        prefixes.push_back(items[i].prefix);
    }
    records = std::move(sorted);
    return prefixes;
}

} // namespace

SoulEmoteCatalog SoulEmoteCatalog::from_copies(platform::ByteBuffer texts,
                                               std::vector<TokenTexts> tokens,
                                               std::vector<PoseTexts> poses) {
    const char* base = reinterpret_cast<const char*>(texts.data());
    auto token_prefixes = sort_unique(tokens, base);
    auto pose_prefixes = sort_unique(poses, base);
    SoulEmoteCatalog catalog;
    catalog.texts_ = std::move(texts);
    catalog.tokens =
        SortedTextMap<SoulEmoteToken>(base, std::move(tokens), std::move(token_prefixes));
    catalog.poses = SortedTextMap<SoulEmotePose>(base, std::move(poses), std::move(pose_prefixes));
    return catalog;
}

SoulEmoteCatalog SoulEmoteCatalog::from_chat_pose_table(const dat::ChatPoseTable& table) {
    auto texts = platform::ByteBuffer::uninitialized(text_bytes_of(table));
    TextCopier copier(reinterpret_cast<char*>(texts.data()));
    auto tokens = copy_tokens(table.chat_pose_hash, copier);
    auto poses = copy_poses(table.chat_emote_hash, copier);
    return from_copies(std::move(texts), std::move(tokens), std::move(poses));
}

SoulEmoteCatalog SoulEmoteCatalog::from_chat_pose_table(dat::ChatPoseTable&& table) {
    auto texts = platform::ByteBuffer::uninitialized(text_bytes_of(table));
    TextCopier copier(reinterpret_cast<char*>(texts.data()));
    auto tokens = copy_tokens(table.chat_pose_hash, copier);
    // Each part of the table goes as soon as it is copied, so that the largest table and its
    // catalog need less memory at once.
    table.chat_pose_hash = dat::ChatPoseTable::PoseHash();
    auto poses = copy_poses(table.chat_emote_hash, copier);
    table = dat::ChatPoseTable();
    return from_copies(std::move(texts), std::move(tokens), std::move(poses));
}

// Chains two lookups, token to pose and pose to emote texts. Only an unknown token gives none, and
// the returned token and pose come from the catalog's record, not from the argument.
std::optional<ResolvedSoulEmote> SoulEmoteCatalog::resolve(std::string_view token) const {
    const auto found = tokens.find(token);
    if (!found)
        return std::nullopt;
    ResolvedSoulEmote resolved{found->token, found->pose, std::nullopt, std::nullopt};
    // A pose without an entry still resolves, with both emotes unset; an entry whose texts are
    // empty sets them to empty texts instead.
    if (const auto pose = poses.find(found->pose)) {
        resolved.my_emote = pose->my_emote;
        resolved.other_emote = pose->other_emote;
    }
    return resolved;
}

} // namespace quellmar::content
