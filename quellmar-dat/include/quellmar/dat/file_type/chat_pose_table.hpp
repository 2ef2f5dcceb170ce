#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <tl/expected.hpp>

#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/binary_reader.hpp"

namespace quellmar::dat {

// The two emote texts of a pose, views into the owning ChatPoseTable's storage.
struct ChatEmoteData {
    std::string_view my_emote;
    std::string_view other_emote;

    friend bool operator==(const ChatEmoteData&, const ChatEmoteData&) = default;
};

// Hashes texts with abseil's string hash. Our abseil's string_view is its own type, so its
// default hash of std::string_view falls back to the slower std::hash.
struct TextHash {
    std::size_t operator()(std::string_view text) const {
        return absl::Hash<absl::string_view>{}(absl::string_view(text.data(), text.size()));
    }
};

// The decoded chat pose table. It owns every text (decoded to UTF-8) in storage of its own;
// the maps hold views into it, which stay valid when the table is moved. Built once, then
// only read. Map iteration order carries no meaning.
//
// Move-only: a copy's maps would still view the original's storage.
class ChatPoseTable {
public:
    using PoseHash = absl::flat_hash_map<std::string_view, std::string_view, TextHash>;
    using EmoteHash = absl::flat_hash_map<std::string_view, ChatEmoteData, TextHash>;

    ChatPoseTable() = default;
    ChatPoseTable(ChatPoseTable&&) noexcept = default;
    ChatPoseTable& operator=(ChatPoseTable&&) noexcept = default;
    ChatPoseTable(const ChatPoseTable&) = delete;
    ChatPoseTable& operator=(const ChatPoseTable&) = delete;
    ~ChatPoseTable() = default;

    // Decodes the table from the reader's position (always little-endian). On failure the
    // reader's position is set back to where the table began.
    static tl::expected<ChatPoseTable, platform::BinReadError> read(platform::BinaryReader& reader);

    std::uint32_t id = 0;
    PoseHash chat_pose_hash;   // emote token -> pose name
    EmoteHash chat_emote_hash; // pose name -> its two texts

private:
    // Every text the maps view. Chunks are heap blocks that never move or grow, so moving the
    // vector keeps the views valid.
    std::vector<std::unique_ptr<char[]>> text_chunks_;
};

} // namespace quellmar::dat
