// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"

#include "quellmar/dat/utils.hpp"
#include "read/pstring_encoding.hpp"

#include <cassert>
#include <span>

namespace quellmar::dat {

namespace {

using platform::TextEncoding;

// Lengths are written in two bytes, so no stored string may be longer; the limit counts the mark
// as well as the text.
constexpr std::size_t kMaxStoredLength = 0xFFFF;

std::string_view mark_of(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8:
        return "\xEF\xBB\xBF";
    case TextEncoding::Utf16Le:
        return "\xFF\xFE";
    case TextEncoding::Utf16Be:
        return "\xFE\xFF";
    case TextEncoding::Windows1252:
        break;
    }
    return {};
}

// Writes the low `width` bytes of `value`, lowest first: 0x1234 in two bytes becomes 0x34, 0x12.
// Higher bytes are dropped.
void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A padded string of a map whose entries start on a multiple of four.
void put_padded(std::string& out, std::string_view bytes) {
    assert(bytes.size() <= kMaxStoredLength);
    put_le(out, bytes.size(), 2);
    out += bytes;
    // The buffer's size is a multiple of four before each string, so padding by the total size is
    // enough: a five-byte string takes 2 + 5 bytes and one zero. The outer % 4 turns a padding of
    // four into none.
    out.append((4 - out.size() % 4) % 4, '\0');
}

tl::expected<std::string, ChatTextProblem> encode_as(std::string_view text, TextEncoding encoding) {
    std::string stored(mark_of(encoding));
    if (!platform::append_encoded_text(encoding, text, stored))
        return tl::unexpected(ChatTextProblem::not_representable);
    // Plain bytes that begin like a mark would be read in the marked encoding instead.
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
    if (classify_pstring(bytes).encoding != encoding)
        return tl::unexpected(ChatTextProblem::read_as_marked);
    // The mark is already in `stored`, so a UTF-8 text has room for 65,532 bytes of its own.
    if (stored.size() > kMaxStoredLength)
        return tl::unexpected(ChatTextProblem::too_long);
    return stored;
}

} // namespace

std::string_view chat_text_problem_text(ChatTextProblem problem) {
    switch (problem) {
    case ChatTextProblem::not_representable:
        return "windows-1252 cannot represent it";
    case ChatTextProblem::read_as_marked:
        return "its plain bytes begin with a byte-order mark";
    case ChatTextProblem::too_long:
        return "it needs more than 65,535 bytes";
    }
    return {};
}

tl::expected<std::string, ChatTextProblem> encode_chat_text(std::string_view text,
                                                            std::optional<TextEncoding> encoding) {
    if (encoding)
        return encode_as(text, *encoding);
    auto plain = encode_as(text, TextEncoding::Windows1252);
    // UTF-8 is tried only when windows-1252 cannot hold the text or its bytes would be read as
    // marked. A text too long at one byte per character cannot get shorter in UTF-8, which needs
    // at least as many bytes and three for the mark.
    if (plain || plain.error() == ChatTextProblem::too_long)
        return plain;
    return encode_as(text, TextEncoding::Utf8);
}

bool ChatPoseTableWriter::add_token(std::string_view token, std::string_view pose) {
    // Checked before anything is written, so a refused entry leaves the buffer and the count as
    // they were.
    if (tokens_ == kMaxEntries)
        return false;
    put_padded(token_entries_, token);
    put_padded(token_entries_, pose);
    ++tokens_;
    return true;
}

bool ChatPoseTableWriter::add_pose(std::string_view pose, std::string_view my_emote,
                                   std::string_view other_emote) {
    if (poses_ == kMaxEntries)
        return false;
    put_padded(pose_entries_, pose);
    put_padded(pose_entries_, my_emote);
    put_padded(pose_entries_, other_emote);
    ++poses_;
    return true;
}

std::vector<std::uint8_t> ChatPoseTableWriter::bytes() const {
    std::string out;
    // The entries were padded from the start of their own buffers, so each buffer must also land
    // on a multiple of four here: 4 + 2 + 2 bytes of id, count and tail precede the first, and 2 +
    // 2 of count and tail the second.
    out.reserve(12 + token_entries_.size() + pose_entries_.size());
    put_le(out, id_, 4);
    put_le(out, tokens_, 2);
    out.append(pose_hash_tail_.begin(), pose_hash_tail_.end());
    out += token_entries_;
    put_le(out, poses_, 2);
    out.append(emote_hash_tail_.begin(), emote_hash_tail_.end());
    out += pose_entries_;
    return {out.begin(), out.end()};
}

} // namespace quellmar::dat
