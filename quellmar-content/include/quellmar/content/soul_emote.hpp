#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quellmar/dat/file_type/chat_pose_table.hpp"

namespace quellmar::content {

// An emote token and the pose it plays. Texts are views into the owning catalog.
struct SoulEmoteToken {
    std::string_view token;
    std::string_view pose;

    std::string_view key() const { return token; }
    friend bool operator==(const SoulEmoteToken&, const SoulEmoteToken&) = default;
};

// A pose and its two texts: for the one who performs it and for everyone else.
struct SoulEmotePose {
    std::string_view pose;
    std::string_view my_emote;
    std::string_view other_emote;

    std::string_view key() const { return pose; }
    friend bool operator==(const SoulEmotePose&, const SoulEmotePose&) = default;
};

// What a token resolves to; the emote texts are absent when the catalog lacks the pose.
struct ResolvedSoulEmote {
    std::string_view token;
    std::string_view pose;
    std::optional<std::string_view> my_emote;
    std::optional<std::string_view> other_emote;

    friend bool operator==(const ResolvedSoulEmote&, const ResolvedSoulEmote&) = default;
};

// An ordered map that is built once and then only read: records sorted by their key() as
// strings of unsigned bytes, unique keys, lookups by bisection.
template <typename Record> class SortedTextMap {
public:
    SortedTextMap() = default;
    // `records` must already be sorted by key with unique keys.
    explicit SortedTextMap(std::vector<Record> records) : records_(std::move(records)) {}

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }

    const Record* find(std::string_view key) const {
        auto it = std::lower_bound(records_.begin(), records_.end(), key,
                                   [](const Record& r, std::string_view k) { return r.key() < k; });
        if (it == records_.end() || it->key() != key) return nullptr;
        return &*it;
    }

private:
    std::vector<Record> records_;
};

// The soul emote catalog: tokens and poses in byte order of their keys. The catalog owns one
// buffer with copies of all its texts; its records are views into it. It checks no
// cross-references: a token may name a pose that `poses` lacks.
class SoulEmoteCatalog {
public:
    SoulEmoteCatalog() = default;

    // Copies the table's texts into a new catalog.
    static SoulEmoteCatalog from_chat_pose_table(const dat::ChatPoseTable& table);

    SortedTextMap<SoulEmoteToken> tokens;
    SortedTextMap<SoulEmotePose> poses;

    // Exact byte comparison: no case folding, no trimming.
    std::optional<ResolvedSoulEmote> resolve(std::string_view token) const;

private:
    std::unique_ptr<char[]> texts_;
};

} // namespace quellmar::content
