// SPDX-License-Identifier: MIT
#pragma once

// The authoring mistakes that a chat pose table can hold: for a program that checks a table before
// it is shipped.

#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::dat {

// The authoring mistakes that a chat pose table can hold: what the client does with them is
// rarely what the author meant.
enum class ChatPoseFindingKind {
    duplicate_key,    // a later entry with the same key replaces this one
    missing_pose,     // a token names a pose that chat_emote_hash lacks
    unused_pose,      // no token names this pose
    malformed_text,   // a UTF-8 or UTF-16 string that decodes with U+FFFD
    utf8_without_bom, // plain bytes that form multi-byte UTF-8: shown garbled
    trailing_bytes,   // bytes after the last entry
    count_at_limit,   // a map holds 65,535 entries, as many as its count can say
};

// The kind's name in a finding's JSON: "duplicate_key", "missing_pose", ...
std::string_view chat_pose_finding_kind_name(ChatPoseFindingKind kind);

// The map a finding is about.
enum class ChatPoseMap { chat_pose_hash, chat_emote_hash };

std::string_view chat_pose_map_name(ChatPoseMap map);

// One mistake, at an entry of a map (or, for trailing bytes, at an offset of the table).
struct ChatPoseFinding {
    ChatPoseFindingKind kind = ChatPoseFindingKind::duplicate_key;
    ChatPoseMap map = ChatPoseMap::chat_pose_hash;
    std::size_t entry = 0;    // its position in the map's stored order
    std::uint64_t offset = 0; // of the entry, or of the first byte after the table
    std::string key;          // the entry's key, as decoded
    std::string_view field;   // the string the finding is about: "token", "pose", "my_emote"…
    std::optional<std::size_t> other_entry; // duplicate_key: the entry that wins
    std::uint64_t other_offset = 0;
    std::string shown;       // utf8_without_bom: what the client shows; malformed_text: the text
    std::string meant;       // utf8_without_bom: the text read as UTF-8
    std::uint64_t count = 0; // trailing_bytes: how many; count_at_limit: the count

    // One line without the position: "token wave is replaced by chat_pose_hash[4] at 0x40".
    std::string text() const;
};

// Every finding, map by map in stored order (tokens before poses), then those about the whole
// table. Fails only for want of memory.
[[nodiscard]] tl::expected<std::vector<ChatPoseFinding>, platform::IoError>
check_chat_pose_table(const StoredChatPoseTable& table);

} // namespace quellmar::dat
