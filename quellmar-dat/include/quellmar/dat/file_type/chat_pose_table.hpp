// SPDX-License-Identifier: MIT
#pragma once

// The chat pose table decoded: for a program that reads the tokens and poses of the table.

#include "quellmar/dat/file_type/packed_text.hpp"
#include "quellmar/dat/index_iterator.hpp"
#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace quellmar::dat {

template <typename Value> class TextHashMap;
class ChatPoseTexts;

// A map of a decoded table from a text to `Value`: a text (std::string_view) or the two texts
// of ChatEmoteData. Iteration yields (key, value) pairs by value, in an order that carries no
// meaning. The views point into the table, so they stay valid as long as the table does; the
// map moves but cannot be copied, so that no copy of it outlives the table.
template <typename Value>
class ChatTextMap : public BuiltMap<TextHashMap<Value>, std::pair<std::string_view, Value>, Value> {
public:
    using BuiltMap<TextHashMap<Value>, std::pair<std::string_view, Value>, Value>::BuiltMap;

    bool contains(std::string_view key) const { return this->find(key).has_value(); }
};

extern template class BuiltMap<TextHashMap<std::string_view>,
                               std::pair<std::string_view, std::string_view>, std::string_view>;
extern template class BuiltMap<TextHashMap<ChatEmoteData>,
                               std::pair<std::string_view, ChatEmoteData>, ChatEmoteData>;

// The storage of a decoded table's texts, taken from the table (ChatPoseTable::take_texts) by
// a consumer that keeps the texts where they lie instead of copying them: the table's contents,
// where every text stored as UTF-8 lies, and the texts that had to be converted. Move-only.
class ChatPoseTableTexts {
public:
    ChatPoseTableTexts();
    ChatPoseTableTexts(ChatPoseTableTexts&&) noexcept;
    ChatPoseTableTexts& operator=(ChatPoseTableTexts&&) noexcept;
    ~ChatPoseTableTexts();

    // Where `text`, a view that the table's maps handed out, lies in this storage: the
    // reference gives the same text in bases().
    PackedText locate(std::string_view text) const;
    // The starts of the two buffers that a reference chooses between (PackedText::buffer()).
    std::array<const char*, 2> bases() const;

private:
    friend class ChatPoseTable;

    std::unique_ptr<ChatPoseTexts> texts_;
};

// The decoded chat pose table. It owns every text (decoded to UTF-8); built once, then only
// read. Map iteration order carries no meaning. Move-only.
class ChatPoseTable {
public:
    using PoseHash = ChatTextMap<std::string_view>;
    using EmoteHash = ChatTextMap<ChatEmoteData>;

    ChatPoseTable();
    ChatPoseTable(ChatPoseTable&&) noexcept;
    ChatPoseTable& operator=(ChatPoseTable&&) noexcept;
    ChatPoseTable(const ChatPoseTable&) = delete;
    ChatPoseTable& operator=(const ChatPoseTable&) = delete;
    ~ChatPoseTable();

    // Decodes the table from the reader's position (always little-endian), from a copy of the
    // bytes that remain. On failure the reader's position is set back to where the table
    // began; on success it stands after the last entry's fill.
    [[nodiscard]] static tl::expected<ChatPoseTable, platform::BinReadError>
    read(platform::BinaryReader& reader);
    // Decodes the table from the whole file contents, starting at their first byte, and keeps
    // them: texts stored as UTF-8 are used in place.
    [[nodiscard]] static tl::expected<ChatPoseTable, platform::BinReadError>
    read(platform::ByteBuffer contents);

    // Hands the storage of every text over to the caller. The maps' views point into it and
    // stay valid as long as it lives, so the maps may still be read while the caller holds it.
    ChatPoseTableTexts take_texts();

    std::uint32_t id = 0;
    PoseHash chat_pose_hash;   // emote token -> pose name
    EmoteHash chat_emote_hash; // pose name -> its two texts

private:
    friend class ChatPoseTableDecoder;

    // On the heap so that the maps' pointer to it survives moves of the table.
    std::unique_ptr<ChatPoseTexts> texts_;
};

} // namespace quellmar::dat
