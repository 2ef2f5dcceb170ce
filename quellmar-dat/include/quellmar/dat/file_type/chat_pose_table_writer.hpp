// SPDX-License-Identifier: MIT
#pragma once

// Writing a chat pose table: for a program that builds or edits a table.

#include "quellmar/platform/text_encoding.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::dat {

// The two bytes that follow each map's entry count, as they are stored. The client reads past
// them without looking at them, but a table that is written again keeps them, so that it
// comes out byte for byte as it was.
using ChatMapCountTail = std::array<std::uint8_t, 2>;

// Why a text cannot be stored in a chat pose table as asked.
enum class ChatTextProblem {
    not_representable, // windows-1252 lacks one of its characters (or the text is not UTF-8)
    read_as_marked,    // as plain bytes it would begin with a byte-order mark and read otherwise
    too_long,          // more bytes than a 16-bit length prefix can count
};

// "windows-1252 cannot represent it", "its plain bytes begin with a byte-order mark", "it
// needs more than 65,535 bytes".
std::string_view chat_text_problem_text(ChatTextProblem problem);

// The stored bytes of `text` (UTF-8) in `encoding`, behind the byte-order mark that selects it
// when reading (none for windows-1252), such that the table's reading yields `text` again.
// Without an encoding: windows-1252 when that can hold the text, otherwise UTF-8 with its mark.
[[nodiscard]] tl::expected<std::string, ChatTextProblem>
encode_chat_text(std::string_view text, std::optional<platform::TextEncoding> encoding);

// Writes a chat pose table from the stored bytes of its strings (encode_chat_text), entries in
// the order added, every fill byte zero, and after each map's count the two bytes given by
// set_count_tails (zero unless given).
class ChatPoseTableWriter {
public:
    static constexpr std::size_t kMaxEntries = 0xFFFF; // a 16-bit count per map
    static constexpr std::uint32_t kDefaultId = 0x0E000007;

    explicit ChatPoseTableWriter(std::uint32_t id = kDefaultId) : id_(id) {}

    // False, adding nothing, when the map already holds kMaxEntries. Each string is at most
    // 65,535 bytes.
    [[nodiscard]] bool add_token(std::string_view token, std::string_view pose);
    [[nodiscard]] bool add_pose(std::string_view pose, std::string_view my_emote,
                                std::string_view other_emote);

    // The two bytes after the count of chat_pose_hash and after that of chat_emote_hash.
    void set_count_tails(ChatMapCountTail chat_pose_hash, ChatMapCountTail chat_emote_hash) {
        pose_hash_tail_ = chat_pose_hash;
        emote_hash_tail_ = chat_emote_hash;
    }

    std::size_t tokens() const { return tokens_; }
    std::size_t poses() const { return poses_; }

    // The whole table.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const;

private:
    std::uint32_t id_;
    std::size_t tokens_ = 0;
    std::size_t poses_ = 0;
    ChatMapCountTail pose_hash_tail_{};
    ChatMapCountTail emote_hash_tail_{};
    // Each map's entries; both start on a multiple of four, so each is padded on its own.
    std::string token_entries_;
    std::string pose_entries_;
};

} // namespace quellmar::dat
