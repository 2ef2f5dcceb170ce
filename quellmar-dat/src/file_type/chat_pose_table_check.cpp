// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table_check.hpp"

#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/utf8.hpp"
#include "text_positions.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <span>

namespace quellmar::dat {

namespace {

using platform::TextEncoding;

// Inspects the stored entries of a chat pose table and reports oddities as findings. A `Checker`
// first indexes the poses that are defined and those that tokens name, then goes through the token
// entries, the pose entries and the table as a whole. The place under examination sits in `at_`,
// which each new finding copies, so it has to be set before a check runs. `ChatPoseFinding::text`
// later words a finding according to its kind. The limit here is the largest count 16 bits can
// hold, 65535.
constexpr std::size_t kCountLimit = 0xFFFF;

std::string_view encoding_name(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8:
        return "UTF-8";
    case TextEncoding::Utf16Le:
        return "UTF-16LE";
    case TextEncoding::Utf16Be:
        return "UTF-16BE";
    // Leaves the switch for the shared return below, so that the function returns a name on every
    // path.
    case TextEncoding::Windows1252:
        break;
    }
    return "windows-1252";
}

// Decoding replaced a malformed sequence: writing the text back does not give the stored
// bytes. (A stored U+FFFD that is well formed writes back as itself.)
bool is_malformed(const StoredChatText& stored) {
    // A single-byte encoding has no multi-byte sequences that could be broken.
    if (stored.encoding == TextEncoding::Windows1252)
        return false;
    std::string again;
    if (!platform::append_encoded_text(stored.encoding, stored.text, again))
        return true;
    const auto written =
        std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
    // The lengths are compared too. The UTF-8 bytes 41 FF decode to "A" and U+FFFD, which write
    // back as the four bytes 41 EF BF BD, so the text is malformed.
    return !std::equal(written.begin(), written.end(), stored.bytes.begin(), stored.bytes.end());
}

// Finds text read as windows-1252 whose bytes are also valid UTF-8. C3 A9 qualifies: it shows as
// two characters but is one in UTF-8. A lone E9 is not valid UTF-8 and does not. Pure ASCII reads
// the same either way, hence the test for a byte of 0x80 or more.
bool is_utf8_without_mark(const StoredChatText& stored) {
    return stored.encoding == TextEncoding::Windows1252 &&
           std::any_of(stored.bytes.begin(), stored.bytes.end(),
                       [](std::uint8_t byte) { return byte >= 0x80; }) &&
           !platform::find_utf8_error(stored.bytes);
}

class Checker {
public:
    explicit Checker(const StoredChatPoseTable& table) : table_(table) {}

    // Good for one call: the findings are moved out at the end.
    std::vector<ChatPoseFinding> run() {
        // Replaced entries can go in as well, since the copy that replaces them has the same key.
        // Only membership is asked for later, so the result of `insert` is dropped.
        TextPositions defined(table_.chat_emote_hash.size());
        for (std::size_t i = 0; i < table_.chat_emote_hash.size(); ++i)
            static_cast<void>(
                defined.insert(table_.chat_emote_hash[i].pose.text, static_cast<std::uint32_t>(i)));
        TextPositions named(table_.chat_pose_hash.size());
        for (std::size_t i = 0; i < table_.chat_pose_hash.size(); ++i) {
            // A replaced token names nothing. If entry 0 maps a token to pose A and entry 3 maps
            // it again to pose B, A is not counted as named and may be reported as unused.
            if (!table_.chat_pose_hash[i].replaced_by)
                static_cast<void>(named.insert(table_.chat_pose_hash[i].pose.text,
                                               static_cast<std::uint32_t>(i)));
        }
        for (std::size_t i = 0; i < table_.chat_pose_hash.size(); ++i) {
            const StoredTokenEntry& entry = table_.chat_pose_hash[i];
            at_ = {ChatPoseMap::chat_pose_hash, i, entry.offset, entry.token.text};
            duplicate(entry.replaced_by, table_.chat_pose_hash, "token");
            texts({{"token", &entry.token}, {"pose", &entry.pose}});
            // The texts of a replaced entry are still checked above, but its pose is not looked
            // up, because the entry that replaces it decides what the token names.
            if (!entry.replaced_by && !defined.contains(entry.pose.text)) {
                ChatPoseFinding& finding = add(ChatPoseFindingKind::missing_pose, "pose");
                finding.shown = entry.pose.text;
            }
        }
        for (std::size_t i = 0; i < table_.chat_emote_hash.size(); ++i) {
            const StoredPoseEntry& entry = table_.chat_emote_hash[i];
            at_ = {ChatPoseMap::chat_emote_hash, i, entry.offset, entry.pose.text};
            duplicate(entry.replaced_by, table_.chat_emote_hash, "pose");
            texts({{"pose", &entry.pose},
                   {"my_emote", &entry.my_emote},
                   {"other_emote", &entry.other_emote}});
            if (!entry.replaced_by && !named.contains(entry.pose.text))
                add(ChatPoseFindingKind::unused_pose, "pose");
        }
        whole_table();
        return std::move(findings_);
    }

private:
    // Where the checks currently stand. `key` is a view of the entry's text in the table, and
    // stays empty for findings about the whole table.
    struct Place {
        ChatPoseMap map = ChatPoseMap::chat_pose_hash;
        std::size_t entry = 0;
        std::uint64_t offset = 0;
        std::string_view key;
    };
    struct Field {
        std::string_view name;
        const StoredChatText* text;
    };

    // Appends a finding at `at_` and returns it so that the caller can fill in what its kind
    // needs. The reference is valid only until the next `add`, which may reallocate the vector.
    ChatPoseFinding& add(ChatPoseFindingKind kind, std::string_view field) {
        ChatPoseFinding finding;
        finding.kind = kind;
        finding.map = at_.map;
        finding.entry = at_.entry;
        finding.offset = at_.offset;
        finding.key = at_.key;
        finding.field = field;
        findings_.push_back(std::move(finding));
        return findings_.back();
    }

    template <typename Entries>
    void duplicate(std::optional<std::size_t> replaced_by, const Entries& entries,
                   std::string_view field) {
        if (!replaced_by)
            return;
        // The finding sits at the replaced entry and points to its replacement: if entry 2 is
        // replaced by entry 7, `entry` is 2 and `other_entry` is 7. `entries` must therefore be
        // the map that the index refers to.
        ChatPoseFinding& finding = add(ChatPoseFindingKind::duplicate_key, field);
        finding.other_entry = *replaced_by;
        finding.other_offset = entries[*replaced_by].offset;
    }

    void texts(std::initializer_list<Field> fields) {
        for (const Field& field : fields) {
            // A text gives at most one finding: the first test rejects windows-1252 and the second
            // requires it.
            if (is_malformed(*field.text)) {
                ChatPoseFinding& finding = add(ChatPoseFindingKind::malformed_text, field.name);
                finding.shown = field.text->text;
                // `meant` holds the name of the encoding for this kind, but the text decoded as
                // UTF-8 for the next one.
                finding.meant = encoding_name(field.text->encoding);
            } else if (is_utf8_without_mark(*field.text)) {
                ChatPoseFinding& finding = add(ChatPoseFindingKind::utf8_without_bom, field.name);
                finding.shown = field.text->text;
                finding.meant = platform::decode_text(TextEncoding::Utf8, field.text->bytes);
            }
        }
    }

    void whole_table() {
        // The comparison also keeps the unsigned subtraction from wrapping if `end` lies beyond
        // the size. With a size of 120 and an end of 112, the finding counts 8 bytes at offset
        // 112, with an entry index one past the last.
        if (table_.size() > table_.end) {
            at_ = {ChatPoseMap::chat_emote_hash, table_.chat_emote_hash.size(), table_.end, {}};
            add(ChatPoseFindingKind::trailing_bytes, {}).count = table_.size() - table_.end;
        }
        if (table_.chat_pose_hash.size() == kCountLimit) {
            // The count of this map follows the four-byte id, so it lies at offset 4.
            at_ = {ChatPoseMap::chat_pose_hash, kCountLimit, 4, {}};
            add(ChatPoseFindingKind::count_at_limit, {}).count = kCountLimit;
        }
        // The map is not empty here, so `front()` is valid. The count takes two bytes and two more
        // follow it: a first entry at 0x104 puts the count at 0x100.
        if (table_.chat_emote_hash.size() == kCountLimit) {
            // The count lies just before the first entry.
            at_ = {ChatPoseMap::chat_emote_hash,
                   kCountLimit,
                   table_.chat_emote_hash.front().offset - 4,
                   {}};
            add(ChatPoseFindingKind::count_at_limit, {}).count = kCountLimit;
        }
    }

    // Held by reference, so the table must outlive the checker.
    const StoredChatPoseTable& table_;
    Place at_;
    std::vector<ChatPoseFinding> findings_;
};

} // namespace

std::string_view chat_pose_finding_kind_name(ChatPoseFindingKind kind) {
    switch (kind) {
    case ChatPoseFindingKind::duplicate_key:
        return "duplicate_key";
    case ChatPoseFindingKind::missing_pose:
        return "missing_pose";
    case ChatPoseFindingKind::unused_pose:
        return "unused_pose";
    case ChatPoseFindingKind::malformed_text:
        return "malformed_text";
    case ChatPoseFindingKind::utf8_without_bom:
        return "utf8_without_bom";
    case ChatPoseFindingKind::trailing_bytes:
        return "trailing_bytes";
    case ChatPoseFindingKind::count_at_limit:
        return "count_at_limit";
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

std::string_view chat_pose_map_name(ChatPoseMap map) {
    return map == ChatPoseMap::chat_pose_hash ? "chat_pose_hash" : "chat_emote_hash";
}

std::string ChatPoseFinding::text() const {
    // The kind of key the map uses: tokens lead to poses, and poses lead to emotes.
    const std::string_view what = map == ChatPoseMap::chat_pose_hash ? "token" : "pose";
    switch (kind) {
    case ChatPoseFindingKind::duplicate_key:
        // Needs `other_entry` to be set, as `duplicate` does for each finding of this kind.
        return fmt::format("{} {} occurs again at {}[{}] (0x{:X}), whose copy the client keeps",
                           what, key, chat_pose_map_name(map), *other_entry, other_offset);
    case ChatPoseFindingKind::missing_pose:
        return fmt::format("token {} names the pose {}, which the table does not define", key,
                           shown);
    case ChatPoseFindingKind::unused_pose:
        return fmt::format("no token names the pose {}", key);
    case ChatPoseFindingKind::malformed_text:
        return fmt::format("the {} of {} {} is malformed {} and shows U+FFFD: \"{}\"", field, what,
                           key, meant, shown);
    case ChatPoseFindingKind::utf8_without_bom:
        return fmt::format("the {} of {} {} is UTF-8 stored without its byte-order mark: the "
                           "client shows \"{}\", probably meant \"{}\"",
                           field, what, key, shown, meant);
    case ChatPoseFindingKind::trailing_bytes:
        return fmt::format("{} bytes after the last entry", count);
    case ChatPoseFindingKind::count_at_limit:
        return fmt::format("{} holds {} entries, as many as its 16-bit count can say",
                           chat_pose_map_name(map), count);
    }
    return {};
}

} // namespace quellmar::dat

namespace quellmar::dat {

tl::expected<std::vector<ChatPoseFinding>, platform::IoError>
check_chat_pose_table(const StoredChatPoseTable& table) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<std::vector<ChatPoseFinding>, platform::IoError> {
            // The whole run happens inside the wrapper because the indexes, the re-encoded texts
            // and the findings all allocate. If memory runs out, the caller gets the error and no
            // partial list.
            return Checker(table).run();
        },
        [] { return platform::IoError::out_of_memory(); });
}

} // namespace quellmar::dat
