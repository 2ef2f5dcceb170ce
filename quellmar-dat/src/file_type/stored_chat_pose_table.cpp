// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"

#include "chat_pose_table_walk.hpp"
#include "chat_pose_texts.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "text_positions.hpp"

#include <algorithm>

namespace quellmar::dat {

namespace {

using platform::BinReadError;

// Points every entry whose key a later entry repeats at the last of them, the one whose
// value the client keeps: walking from the end, the first entry met for a key is its last.
template <typename Entry, typename KeyOf>
void mark_replaced(std::vector<Entry>& entries, KeyOf key_of) {
    TextPositions last(entries.size());
    for (std::size_t i = entries.size(); i-- > 0;) {
        // For the keys a, b, a the walk inserts a at 2 and b at 1, then finds 2 for entry 0 and
        // records it there. An insert that returns nothing means the entry is the last of its key,
        // and its replaced_by stays unset.
        if (auto winner = last.insert(key_of(entries[i]), static_cast<std::uint32_t>(i)))
            entries[i].replaced_by = *winner;
    }
}

// Collects the entries as the walk meets them. Their texts are resolved only once the walk
// is done, because converting a text may move those converted before it.
class StoredEntryCollector {
public:
    StoredEntryCollector(StoredChatPoseTable& table, ChatPoseTexts& texts)
        : table_(table), texts_(texts) {}

    void id(std::uint32_t id) { table_.id = id; }
    void pose_hash(std::uint16_t count, ChatMapCountTail tail) {
        table_.chat_pose_hash_tail = tail;
        table_.chat_pose_hash.reserve(count);
        // Each token entry stores two references, its token and its pose.
        packed_.reserve(std::size_t{count} * 2);
    }
    void pose_entry(std::uint64_t offset, const StoredString& token, const StoredString& pose) {
        // A braced list is evaluated from left to right, so the token's reference enters packed_
        // before the pose's. resolve_texts() relies on that order; calls to stored() as ordinary
        // function arguments would not guarantee it.
        table_.chat_pose_hash.push_back({offset, stored(token), stored(pose), {}});
    }
    void emote_hash(std::uint16_t count, ChatMapCountTail tail) {
        table_.chat_emote_hash_tail = tail;
        table_.chat_emote_hash.reserve(count);
        // The references of the first map are already in packed_, so room for three per entry is
        // added to its present size: 4 held and 2 entries make 10.
        packed_.reserve(packed_.size() + std::size_t{count} * 3);
    }
    void emote_entry(std::uint64_t offset, const StoredString& pose, const StoredString& my_emote,
                     const StoredString& other_emote) {
        table_.chat_emote_hash.push_back(
            {offset, stored(pose), stored(my_emote), stored(other_emote), {}});
    }

    // Gives every text its view, in the order in which they were stored.
    void resolve_texts() {
        // One running index pairs references with fields, so the loops must visit them exactly as
        // they were collected: the whole first map, then the second, with the fields in the order
        // of the stored() calls.
        std::size_t next = 0;
        for (StoredTokenEntry& entry : table_.chat_pose_hash) {
            entry.token.text = texts_.text(packed_[next++]);
            entry.pose.text = texts_.text(packed_[next++]);
        }
        for (StoredPoseEntry& entry : table_.chat_emote_hash) {
            entry.pose.text = texts_.text(packed_[next++]);
            entry.my_emote.text = texts_.text(packed_[next++]);
            entry.other_emote.text = texts_.text(packed_[next++]);
        }
    }

private:
    StoredChatText stored(const StoredString& string) {
        packed_.push_back(texts_.store(string.encoded));
        // The decoded view stays empty until resolve_texts(); the last field refers to the bytes
        // as the file stores them, which no conversion moves.
        return {{}, string.encoded.encoding, string.offset, string.encoded.text};
    }

    StoredChatPoseTable& table_;
    ChatPoseTexts& texts_;
    std::vector<PackedText> packed_;
};

BinReadError out_of_memory() {
    return platform::IoError::out_of_memory();
}

} // namespace

// Defaulted here, where ChatPoseTexts is a complete type, as destroying texts_ requires. A move
// hands over the pointer to the texts and leaves the texts in place, so the entries' views stay
// valid.
StoredChatPoseTable::StoredChatPoseTable() = default;
StoredChatPoseTable::StoredChatPoseTable(StoredChatPoseTable&&) noexcept = default;
StoredChatPoseTable& StoredChatPoseTable::operator=(StoredChatPoseTable&&) noexcept = default;
StoredChatPoseTable::~StoredChatPoseTable() = default;

tl::expected<StoredChatPoseTable, BinReadError>
StoredChatPoseTable::read(platform::ByteBuffer contents) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<StoredChatPoseTable, BinReadError> {
            StoredChatPoseTable table;
            // Taken before the contents are moved away in the next statement.
            table.size_ = contents.size();
            table.texts_ = std::make_unique<ChatPoseTexts>(std::move(contents));
            platform::BinaryReader reader(table.texts_->contents().span());
            StoredEntryCollector collector(table, *table.texts_);
            ChatPoseTableWalk<StoredEntryCollector> walk(reader, collector);
            if (auto walked = walk.walk(); !walked)
                return tl::unexpected(std::move(walked.error()));
            // Must come before mark_replaced(), which compares the decoded keys; until now they
            // are all empty and would count as one key.
            collector.resolve_texts();
            // Clamped so that the end never lies beyond the contents.
            table.end = std::min<std::uint64_t>(reader.position(), table.size_);
            mark_replaced(table.chat_pose_hash,
                          [](const StoredTokenEntry& entry) { return entry.token.text; });
            mark_replaced(table.chat_emote_hash,
                          [](const StoredPoseEntry& entry) { return entry.pose.text; });
            return table;
        },
        out_of_memory);
}

} // namespace quellmar::dat
