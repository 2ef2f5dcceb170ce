// SPDX-License-Identifier: MIT
#pragma once

// A chat pose table as it is stored, byte for byte: for a program that edits a table and writes it
// back unchanged where it was not edited.

#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"
#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/text_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::dat {

class ChatPoseTexts;

// One string of a chat pose table as it is stored: the text that the client decodes from it,
// the encoding that its first bytes select, and where it lies.
struct StoredChatText {
    std::string_view text; // decoded to UTF-8, as ChatPoseTable holds it; owned by the table
    platform::TextEncoding encoding = platform::TextEncoding::Windows1252;
    std::uint64_t offset = 0;            // of its length prefix, from the table's first byte
    std::span<const std::uint8_t> bytes; // the stored bytes after any byte-order mark
};

// An entry of `chat_pose_hash`: an emote token and the name of the pose it plays.
struct StoredTokenEntry {
    std::uint64_t offset = 0;
    StoredChatText token;
    StoredChatText pose;
    // The last later entry with the same token, whose value the client keeps instead.
    std::optional<std::size_t> replaced_by;
};

// An entry of `chat_emote_hash`: a pose name and its two texts.
struct StoredPoseEntry {
    std::uint64_t offset = 0;
    StoredChatText pose;
    StoredChatText my_emote;
    StoredChatText other_emote;
    std::optional<std::size_t> replaced_by;
};

// A chat pose table as it is stored, for inspection: every entry of both maps in stored order,
// duplicates included, read by the same reading of the bytes as ChatPoseTable, so that it
// fails where that fails and holds what that decodes. Move-only: the stored bytes and the
// decoded texts that the entries view are owned here.
class StoredChatPoseTable {
public:
    StoredChatPoseTable();
    StoredChatPoseTable(StoredChatPoseTable&&) noexcept;
    StoredChatPoseTable& operator=(StoredChatPoseTable&&) noexcept;
    StoredChatPoseTable(const StoredChatPoseTable&) = delete;
    StoredChatPoseTable& operator=(const StoredChatPoseTable&) = delete;
    ~StoredChatPoseTable();

    // Reads the table from the whole file contents, starting at their first byte. Fails as
    // ChatPoseTable::read fails, with the same error.
    [[nodiscard]] static tl::expected<StoredChatPoseTable, platform::BinReadError>
    read(platform::ByteBuffer contents);

    std::uint32_t id = 0;
    std::vector<StoredTokenEntry> chat_pose_hash;
    std::vector<StoredPoseEntry> chat_emote_hash;
    // The two bytes after each map's count, which nothing reads but which are part of the
    // stored table.
    ChatMapCountTail chat_pose_hash_tail{};
    ChatMapCountTail chat_emote_hash_tail{};
    // Where the table ends: after the last entry's fill, or where the data ends when that fill
    // runs past it. Bytes from here on are not part of the table.
    std::uint64_t end = 0;

    // The size of the file contents the table was read from.
    std::uint64_t size() const { return size_; }

private:
    std::uint64_t size_ = 0;
    // As the decoded table keeps them: texts stored as UTF-8 in place, the others converted.
    std::unique_ptr<ChatPoseTexts> texts_;
};

} // namespace quellmar::dat
