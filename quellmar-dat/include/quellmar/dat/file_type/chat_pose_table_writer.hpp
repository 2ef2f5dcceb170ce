// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/text_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::dat {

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
// the order added, every fill byte zero.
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

    std::size_t tokens() const { return tokens_; }
    std::size_t poses() const { return poses_; }

    // The whole table.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const;

private:
    std::uint32_t id_;
    std::size_t tokens_ = 0;
    std::size_t poses_ = 0;
    // Each map's entries; both start on a multiple of four, so each is padded on its own.
    std::string token_entries_;
    std::string pose_entries_;
};

} // namespace quellmar::dat
