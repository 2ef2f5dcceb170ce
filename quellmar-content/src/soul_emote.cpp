#include "quellmar/content/soul_emote.hpp"

#include <cstring>

namespace quellmar::content {

namespace {

// Copies texts into one preallocated buffer and hands out views of the copies.
class TextCopier {
public:
    explicit TextCopier(char* cursor) : cursor_(cursor) {}

    std::string_view copy(std::string_view text) {
        if (text.empty()) return {};
        std::memcpy(cursor_, text.data(), text.size());
        std::string_view copied(cursor_, text.size());
        cursor_ += text.size();
        return copied;
    }

private:
    char* cursor_;
};

// Sorts by key with a stable sort and keeps the last record of each run of equal keys, so
// that the result does not depend on the order in which the records were collected.
template <typename Record> std::vector<Record> sorted_unique(std::vector<Record> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.key() < b.key(); });
    std::vector<Record> unique;
    unique.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + 1 < records.size() && records[i + 1].key() == records[i].key()) continue;
        unique.push_back(records[i]);
    }
    return unique;
}

} // namespace

SoulEmoteCatalog SoulEmoteCatalog::from_chat_pose_table(const dat::ChatPoseTable& table) {
    std::size_t text_bytes = 0;
    for (const auto& [token, pose] : table.chat_pose_hash) text_bytes += token.size() + pose.size();
    for (const auto& [pose, data] : table.chat_emote_hash)
        text_bytes += pose.size() + data.my_emote.size() + data.other_emote.size();

    SoulEmoteCatalog catalog;
    catalog.texts_ = std::unique_ptr<char[]>(new char[text_bytes == 0 ? 1 : text_bytes]);
    TextCopier copier(catalog.texts_.get());

    std::vector<SoulEmoteToken> tokens;
    tokens.reserve(table.chat_pose_hash.size());
    for (const auto& [token, pose] : table.chat_pose_hash)
        tokens.push_back({copier.copy(token), copier.copy(pose)});

    std::vector<SoulEmotePose> poses;
    poses.reserve(table.chat_emote_hash.size());
    for (const auto& [pose, data] : table.chat_emote_hash)
        poses.push_back(
            {copier.copy(pose), copier.copy(data.my_emote), copier.copy(data.other_emote)});

    catalog.tokens = SortedTextMap<SoulEmoteToken>(sorted_unique(std::move(tokens)));
    catalog.poses = SortedTextMap<SoulEmotePose>(sorted_unique(std::move(poses)));
    return catalog;
}

std::optional<ResolvedSoulEmote> SoulEmoteCatalog::resolve(std::string_view token) const {
    const SoulEmoteToken* found = tokens.find(token);
    if (found == nullptr) return std::nullopt;
    ResolvedSoulEmote resolved{found->token, found->pose, std::nullopt, std::nullopt};
    if (const SoulEmotePose* pose = poses.find(found->pose)) {
        resolved.my_emote = pose->my_emote;
        resolved.other_emote = pose->other_emote;
    }
    return resolved;
}

} // namespace quellmar::content
