// SPDX-License-Identifier: MIT
#pragma once

// A decoded table's texts as the table and the catalog keep them (where a text lies, and the two
// texts of a pose): for a program that reads texts out of either.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellmar::dat {

// The two emote texts of a pose.
struct ChatEmoteData {
    std::string_view my_emote;
    std::string_view other_emote;

    friend bool operator==(const ChatEmoteData&, const ChatEmoteData&) = default;
};

// Where a decoded table text lies, packed into 64 bits: the length in the low 18 bits, then
// one bit that chooses between two buffers of the text's owner, then the offset in that
// buffer. Half the size of a view, which counts when a table or its catalog holds 327,675
// texts. A stored text is at most 65,535 bytes and decodes to at most three times as many, so
// 18 bits hold every length.
class PackedText {
public:
    static constexpr unsigned kLengthBits = 18;
    static constexpr std::size_t kMaxLength = (std::size_t{1} << kLengthBits) - 1;

    PackedText() = default;
    // `buffer` is 0 or 1.
    PackedText(std::size_t offset, std::size_t length, unsigned buffer = 0)
        : packed_((std::uint64_t{offset} << (kLengthBits + 1)) |
                  (std::uint64_t{buffer} << kLengthBits) | length) {
        assert(length <= kMaxLength && buffer <= 1);
    }

    std::size_t offset() const { return static_cast<std::size_t>(packed_ >> (kLengthBits + 1)); }
    std::size_t length() const { return static_cast<std::size_t>(packed_ & kMaxLength); }
    unsigned buffer() const { return static_cast<unsigned>((packed_ >> kLengthBits) & 1); }

    // The text in `buffer`, the start of the buffer that buffer() names.
    std::string_view in(const char* buffer) const { return {buffer + offset(), length()}; }

private:
    std::uint64_t packed_ = 0;
};

} // namespace quellmar::dat
