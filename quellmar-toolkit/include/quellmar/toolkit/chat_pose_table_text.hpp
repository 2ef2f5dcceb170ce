// SPDX-License-Identifier: MIT
#pragma once

// The chat pose table's text form: for a program that lets a person edit a table as text (qra
// table).

#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::toolkit {

// A chat pose table as tab-separated text that a person edits, one entry per line, in the
// columns token, pose, my_emote, other_emote and encoding. A line of the form
//
//   token  pose                           adds the token alone
//   token  pose  my_emote  other_emote    adds the token and defines its pose
//   -      pose  my_emote  other_emote    defines the pose alone
//   token  pose  -         -              adds the token alone
//
// with an optional fifth column: one encoding (cp1252, utf8bom, utf16le, utf16be; empty:
// windows-1252 when that can hold the text, otherwise UTF-8 with its mark) for every string
// of the line, or one per string, comma-separated, in column order. Entries go into each map
// in the order of the lines. In a text, \\ \t \n \r, \xHH (below 0x80) and \u{HHHH} stand for
// those characters, \- for a text that is just "-", and \# for a # that would begin a comment
// line. Controls are written escaped.
// Lines that begin with # and empty lines are skipped, but for one: the line
//
//   # bytes after the counts: chat_pose_hash 80 00, chat_emote_hash 80 00
//
// gives in hexadecimal the two bytes that follow each map's entry count, which the client
// ignores (zero without the line; a second such line, or one that does not read so, fails the
// line). A UTF-8 byte-order mark (EF BB BF) at the very start of the text, as some editors
// write, is dropped; anywhere else it is text.

// The text of a whole table, entries in stored order, that chat_pose_table_from_text writes
// back into the same entries: tokens first, then poses, each line preceded by a comment when
// a later duplicate replaces its entry. The header keeps the bytes after the counts when any
// of them is not zero, so that a table whose fill bytes are zero builds from its text again
// byte for byte.
// Fails only for want of memory.
[[nodiscard]] tl::expected<std::string, platform::ErrorChain>
chat_pose_table_text(const dat::StoredChatPoseTable& table);
// The same text handed to `write` a piece at a time, so that it is never held whole.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
write_chat_pose_table_text(const dat::StoredChatPoseTable& table,
                           const std::function<void(std::string_view)>& write);

// The name of an encoding in the text: cp1252, utf8bom, utf16le or utf16be.
[[nodiscard]] std::string_view chat_text_encoding_name(platform::TextEncoding encoding);

// The bytes of the table that `text` describes, every fill byte zero and the bytes after the
// counts as its header gives them. Fails on the first line
// that cannot be read or encoded as asked, or that would add a 65,536th entry to a map, with
// a message that names the line: "line 7: ...".
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, platform::ErrorChain>
chat_pose_table_from_text(std::string_view text, std::uint32_t id);

} // namespace quellmar::toolkit
