// SPDX-License-Identifier: MIT
#pragma once

// posecat's soul emote catalog: for a program that resolves emote tokens as the client does.

#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/index_iterator.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::content {

// An emote token and the pose it plays. Texts are views into the owning catalog.
struct SoulEmoteToken {
    std::string_view token;
    std::string_view pose;

    friend bool operator==(const SoulEmoteToken&, const SoulEmoteToken&) = default;
};

// A pose and its two texts: for the one who performs it and for everyone else.
struct SoulEmotePose {
    std::string_view pose;
    std::string_view my_emote;
    std::string_view other_emote;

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

template <typename Record> class SortedRecords;

// An ordered map that is built once and then only read: records sorted by their first text,
// the key, as strings of unsigned bytes, with unique keys. Records are handed out by value,
// as views into the catalog that owns the map; the map moves but cannot be copied, so that no
// copy of it outlives the catalog.
template <typename Record>
class SortedTextMap : public dat::BuiltMap<SortedRecords<Record>, Record, Record> {
public:
    using dat::BuiltMap<SortedRecords<Record>, Record, Record>::BuiltMap;

    // find() of each of `keys` into `found`, which must be as long: the lookups run side by
    // side, which costs far less than one after another when there are many.
    void find_each(std::span<const std::string_view> keys,
                   std::span<std::optional<Record>> found) const;
};

} // namespace quellmar::content

namespace quellmar::dat {

extern template class BuiltMap<content::SortedRecords<content::SoulEmoteToken>,
                               content::SoulEmoteToken, content::SoulEmoteToken>;
extern template class BuiltMap<content::SortedRecords<content::SoulEmotePose>,
                               content::SoulEmotePose, content::SoulEmotePose>;

} // namespace quellmar::dat

namespace quellmar::content {

extern template class SortedTextMap<SoulEmoteToken>;
extern template class SortedTextMap<SoulEmotePose>;

// The soul emote catalog: tokens and poses in byte order of their keys. The catalog owns its
// texts, either copied into one buffer or, built from a table handed over, where the table
// decoded them; its records are views into them. It checks no cross-references: a token may
// name a pose that `poses` lacks. Move-only.
class SoulEmoteCatalog {
public:
    SoulEmoteCatalog() = default;

    // Copies the table's texts into a new catalog. Fails only for want of memory.
    [[nodiscard]] static tl::expected<SoulEmoteCatalog, platform::ErrorChain>
    from_chat_pose_table(const dat::ChatPoseTable& table);
    // The same without copying: the catalog takes over the storage of the table's texts and
    // keeps them where they lie, and releases each of the table's maps as soon as its records
    // are made. The table is left empty.
    [[nodiscard]] static tl::expected<SoulEmoteCatalog, platform::ErrorChain>
    from_chat_pose_table(dat::ChatPoseTable&& table);

    SortedTextMap<SoulEmoteToken> tokens;
    SortedTextMap<SoulEmotePose> poses;

    // Exact byte comparison: no case folding, no trimming.
    std::optional<ResolvedSoulEmote> resolve(std::string_view token) const;

private:
    // `sorted_tokens` and `sorted_poses` hold their texts in `texts`.
    SoulEmoteCatalog(platform::ByteBuffer texts,
                     std::unique_ptr<const SortedRecords<SoulEmoteToken>> sorted_tokens,
                     std::unique_ptr<const SortedRecords<SoulEmotePose>> sorted_poses);
    SoulEmoteCatalog(dat::ChatPoseTableTexts texts,
                     std::unique_ptr<const SortedRecords<SoulEmoteToken>> sorted_tokens,
                     std::unique_ptr<const SortedRecords<SoulEmotePose>> sorted_poses);

    // Where the records' texts lie: copies, or the storage taken from a table.
    platform::ByteBuffer texts_;
    dat::ChatPoseTableTexts table_texts_;
};

} // namespace quellmar::content
