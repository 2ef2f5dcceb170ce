#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"

#include "chat_pose_table_walk.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <string_view>
#include <unordered_map>

namespace quellmar::dat {

namespace {

using platform::BinReadError;

StoredChatText stored_text(const StoredString& stored) {
    return {platform::decode_text(stored.encoded.encoding, stored.encoded.text),
            stored.encoded.encoding, stored.offset, stored.encoded.text};
}

// Points every entry whose key a later entry repeats at the last of them, the one whose
// value the client keeps.
template <typename Entry, typename KeyOf>
void mark_replaced(std::vector<Entry>& entries, KeyOf key_of) {
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        last.insert_or_assign(std::string_view(key_of(entries[i]).text), i);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t winner = last.at(key_of(entries[i]).text);
        if (winner != i)
            entries[i].replaced_by = winner;
    }
}

// Collects the entries as the walk meets them.
class StoredEntryCollector {
public:
    explicit StoredEntryCollector(StoredChatPoseTable& table) : table_(table) {}

    void id(std::uint32_t id) { table_.id = id; }
    void pose_hash(std::uint16_t count) { table_.chat_pose_hash.reserve(count); }
    void pose_entry(std::uint64_t offset, const StoredString& token, const StoredString& pose) {
        table_.chat_pose_hash.push_back({offset, stored_text(token), stored_text(pose), {}});
    }
    void emote_hash(std::uint16_t count) { table_.chat_emote_hash.reserve(count); }
    void emote_entry(std::uint64_t offset, const StoredString& pose, const StoredString& my_emote,
                     const StoredString& other_emote) {
        table_.chat_emote_hash.push_back(
            {offset, stored_text(pose), stored_text(my_emote), stored_text(other_emote), {}});
    }

private:
    StoredChatPoseTable& table_;
};

BinReadError out_of_memory() {
    return platform::IoError::out_of_memory();
}

} // namespace

tl::expected<StoredChatPoseTable, BinReadError>
StoredChatPoseTable::read(platform::ByteBuffer contents) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<StoredChatPoseTable, BinReadError> {
            StoredChatPoseTable table;
            table.contents_ = std::move(contents);
            platform::BinaryReader reader(table.contents_.span());
            StoredEntryCollector collector(table);
            ChatPoseTableWalk<StoredEntryCollector> walk(reader, collector);
            if (auto walked = walk.walk(); !walked)
                return tl::unexpected(std::move(walked.error()));
            table.end = std::min<std::uint64_t>(reader.position(), table.contents_.size());
            mark_replaced(
                table.chat_pose_hash,
                [](const StoredTokenEntry& entry) -> const StoredChatText& { return entry.token; });
            mark_replaced(
                table.chat_emote_hash,
                [](const StoredPoseEntry& entry) -> const StoredChatText& { return entry.pose; });
            return table;
        },
        out_of_memory);
}

} // namespace quellmar::dat
