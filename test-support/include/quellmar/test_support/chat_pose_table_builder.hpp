// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::test_support {

// Builds the bytes of a chat pose table in code. Every string is given as the bytes to store:
// plain ASCII reads back as itself, and the helpers below add a byte-order mark for the other
// encodings. Entries are written in the order given, duplicates included.
//
//   ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
//                        .poses = {{"Wave", "You wave.", "waves."}}}.build()
struct ChatPoseTableBuilder {
    struct Pose {
        std::string name{};
        std::string my_emote{};
        std::string other_emote{};
    };

    std::uint32_t id = 0x0E000007;
    std::vector<std::pair<std::string, std::string>> tokens{}; // token -> pose name
    std::vector<Pose> poses{};
    std::uint8_t fill = 0;     // written into every fill byte
    std::uint16_t ignored = 0; // written into both ignored fields after the counts
    // Written after the chat_emote_hash count instead of `ignored`, when given.
    std::optional<std::uint16_t> emote_ignored{};
    std::vector<std::uint8_t> trailing{}; // written after the last entry

    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> out;
        put_le(out, id, 4);
        put_le(out, tokens.size(), 2);
        put_le(out, ignored, 2);
        for (const auto& [token, pose] : tokens) {
            put_padded(out, token);
            put_padded(out, pose);
        }
        put_le(out, poses.size(), 2);
        put_le(out, emote_ignored.value_or(ignored), 2);
        for (const Pose& pose : poses) {
            put_padded(out, pose.name);
            put_padded(out, pose.my_emote);
            put_padded(out, pose.other_emote);
        }
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }

private:
    static void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    void put_padded(std::vector<std::uint8_t>& out, std::string_view bytes) const {
        put_le(out, bytes.size(), 2);
        out.insert(out.end(), bytes.begin(), bytes.end());
        while (out.size() % 4 != 0)
            out.push_back(fill);
    }
};

// `text` (UTF-8) behind the UTF-8 byte-order mark.
inline std::string utf8_with_bom(std::string_view text) {
    return "\xEF\xBB\xBF" + std::string(text);
}

// `text` as UTF-16 behind its byte-order mark, little- or big-endian.
inline std::string utf16_with_bom(std::u16string_view text, bool big_endian = false) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const auto high = static_cast<char>(unit >> 8);
        const auto low = static_cast<char>(unit & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    }
    return out;
}

} // namespace quellmar::test_support
