// SPDX-License-Identifier: MIT
#include "qra/listing_row_text.hpp"

#include "qra/text.hpp"

#include <algorithm>
#include <cstring>

namespace quellmar::tools {
namespace {

// Builds the text rows of a listing in a buffer that the caller owns. The constructor prepares
// names, flags and states once as padded texts, start_namespace() prepares the label and the room
// a row needs, and write() then only copies these and formats the numbers, left to right. Copies
// run in whole blocks and may spill past a field, so the field that follows must be written after
// it. Call start_namespace() and read room() again before the rows of another namespace.
constexpr std::size_t kBlock = 16;
// Two blocks, so that put_right can fill a field wider than 16 characters, such as the 20 of an
// offset.
constexpr char kSpaces[2 * kBlock + 1] = "                                ";

// "00" to "99", and "00" to "FF".
constexpr std::array<char, 200> kDecimalPairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();
constexpr std::array<char, 512> kHexPairs = [] {
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        // High digit first: 175 is 10 and 15, so "AF" lies at 350.
        pairs[2 * i] = digits[i >> 4];
        pairs[2 * i + 1] = digits[i & 15];
    }
    return pairs;
}();

// `size` bytes of `text`, copied in whole blocks: `text` and `at` have room for the last one.
inline char* put_blocks(char* at, const char* text, std::size_t size) {
    // A size of 17 copies 32 bytes but returns at + 17, so the next field covers the 15 bytes of
    // spill.
    for (std::size_t copied = 0; copied < size; copied += kBlock)
        std::memcpy(at + copied, text + copied, kBlock);
    return at + size;
}

// "0x" and 8 upper-case hexadecimal digits.
char* put_hex(char* at, std::uint32_t value) {
    at[0] = '0';
    at[1] = 'x';
    for (int byte = 0; byte < 4; ++byte)
        std::memcpy(at + 2 + 2 * byte, &kHexPairs[2 * ((value >> (24 - 8 * byte)) & 0xFF)], 2);
    return at + 10;
}

// `value` right-aligned in Width characters, which hold its largest value; writes up to the
// next whole block of 16 bytes.
template <std::size_t Width, typename Unsigned> char* put_right(char* at, Unsigned value) {
    static_assert(Width <= sizeof kSpaces - 1);
    std::memcpy(at, kSpaces, kBlock);
    if constexpr (Width > kBlock)
        std::memcpy(at + kBlock, kSpaces, kBlock);
    char* digit = at + Width;
    // Fills from the right: 12345 in 10 columns puts 45, then 23, and leaves 1 for the single
    // digit below; 0 skips the loop and still writes one digit.
    while (value >= 100) {
        digit -= 2;
        std::memcpy(digit, &kDecimalPairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (value >= 10) {
        digit -= 2;
        std::memcpy(digit, &kDecimalPairs[2 * value], 2);
    } else {
        *--digit = static_cast<char>('0' + value);
    }
    return at + Width;
}

// With --human: "1.5 KiB", right-aligned in 10 characters unless longer.
char* put_human_size(char* at, std::uint32_t bytes) {
    const std::string text = size_text(bytes, true);
    const std::size_t fill = text.size() < 10 ? 10 - text.size() : 0;
    std::memset(at, ' ', fill);
    std::memcpy(at + fill, text.data(), text.size());
    return at + fill + text.size();
}

} // namespace

ListingRowText::ListingRowText(ListingColumns columns, std::span<const std::string> names)
    : columns_(columns) {
    std::size_t longest_name = 0;
    for (const std::string& name : names)
        longest_name = std::max(longest_name, name.size());
    // Rounds up to whole blocks with the newline counted: a longest name of 15 gives 16, one of 16
    // gives 32.
    name_stride_ = (longest_name + 1 + kBlock - 1) / kBlock * kBlock;
    names_.assign(names.size() * name_stride_ + kBlock, ' ');
    for (std::size_t archive = 0; archive < names.size(); ++archive) {
        char* slot = names_.data() + archive * name_stride_;
        std::memcpy(slot, names[archive].data(), names[archive].size());
        slot[names[archive].size()] = '\n';
        name_sizes_.push_back(static_cast<std::uint32_t>(names[archive].size() + 1));
    }
    // Bit 0 is compressed and bit 1 fallback, the same index that write() computes.
    for (unsigned mark = 0; mark < flags_.size(); ++mark) {
        dat::QraEntry entry;
        entry.flags = static_cast<std::uint8_t>(((mark & 1) != 0 ? dat::QraEntry::kCompressed : 0) |
                                                ((mark & 2) != 0 ? dat::QraEntry::kFallback : 0));
        flags_[mark] = piece(std::string(flags_text(entry)) + "     ");
    }
    for (std::size_t state = 0; state < states_.size(); ++state) {
        std::string text(content::copy_state_text(static_cast<content::CopyState>(state)));
        text.resize(kListingStateWidth + 2, ' ');
        states_[state] = piece(text);
    }
    // The fields after the label and their gaps: id, sizes, flags, state, the --long fields;
    // then the name's slot, which the name is copied from in whole blocks. A field written in
    // blocks writes at most one block past its end, over the fields that follow it.
    fixed_room_ = 10 + 2 + 10 + 2 + 10 + 2 + flags_[0].size + (columns.all ? states_[0].size : 0) +
                  (columns.long_rows ? 10 + 2 + 7 + 2 + 20 + 2 : 0) + name_stride_;
    // Makes label_ and room_ usable before a namespace is named.
    start_namespace({});
}

void ListingRowText::start_namespace(std::string_view shown_label) {
    std::string padded(shown_label);
    // A label longer than the column is kept whole and still gets its gap of 2, which is why the
    // room depends on the label.
    padded.resize(std::max(padded.size(), columns_.label_width) + 2, ' ');
    label_ = piece(padded);
    room_ = fixed_room_ + label_.size;
}

char* ListingRowText::put_size(char* at, std::uint32_t bytes) const {
    return columns_.human ? put_human_size(at, bytes) : put_right<10>(at, bytes);
}

char* ListingRowText::put(char* at, const Piece& piece) {
    return put_blocks(at, piece.bytes.data(), piece.size);
}

char* ListingRowText::write(char* at, std::uint32_t file_id,
                            const content::ArchiveCopy& copy) const {
    const dat::QraEntry& e = copy.entry;
    at = put(at, label_);
    at = put_hex(at, file_id);
    std::memcpy(at, kSpaces, 2);
    // A plain number's block reaches 6 bytes past its 10 columns; the gap and the next field then
    // overwrite them.
    at = put_size(at + 2, e.size);
    std::memcpy(at, kSpaces, 2);
    at = put_size(at + 2, e.comp_size);
    std::memcpy(at, kSpaces, 2);
    at = put(at + 2, flags_[(e.compressed() ? 1U : 0U) + (e.fallback() ? 2U : 0U)]);
    if (columns_.all)
        at = put(at, states_[static_cast<std::size_t>(copy.state)]);
    if (columns_.long_rows) {
        at = put_hex(at, e.type_id);
        std::memcpy(at, kSpaces, 2);
        at = put_right<7>(at + 2, e.storage_id);
        std::memcpy(at, kSpaces, 2);
        at = put_right<20>(at + 2, e.offset);
        std::memcpy(at, kSpaces, 2);
        at += 2;
    }
    // copy.archive must be a position in the names given to the constructor; the newline comes
    // with the name.
    return put_blocks(at, names_.data() + copy.archive * name_stride_, name_sizes_[copy.archive]);
}

ListingRowText::Piece ListingRowText::piece(std::string_view text) {
    Piece piece{std::string(text), text.size()};
    // size stays that of the text alone, so put() steps over the text but may read into this
    // padding.
    piece.bytes.append(kBlock, ' ');
    return piece;
}

} // namespace quellmar::tools
