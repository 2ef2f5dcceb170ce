// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table.hpp"

#include "chat_pose_table_walk.hpp"
#include "chat_pose_texts.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "read/pstring_encoding.hpp"
#include "text_hash_map.hpp"

#include <optional>

namespace quellmar::dat {

namespace {

using platform::BinaryReader;
using platform::BinReadError;

// A table too large for the memory there is fails like a damaged one, with this root.
BinReadError out_of_memory() {
    return platform::IoError::out_of_memory();
}

} // namespace

// Decodes a table from the start of its texts' contents into the table's maps.
class ChatPoseTableDecoder {
public:
    ChatPoseTableDecoder(ChatPoseTable& table, ChatPoseTexts& texts)
        : table_(table), texts_(texts), reader_(texts.contents().span()) {}

    // Where decoding stopped, counted from the start of the contents.
    std::uint64_t position() const { return reader_.position(); }

    [[nodiscard]] BinaryReader::Result<void> decode() {
        ChatPoseTableWalk<ChatPoseTableDecoder> walk(reader_, *this);
        auto walked = walk.walk();
        if (walked) {
            poses_pending_.finish(poses_.get());
            emotes_pending_.finish(emotes_.get());
        }
        // A map whose entries failed is never handed to the table.
        if (walked && poses_)
            table_.chat_pose_hash = ChatTextMapAccess::wrap<std::string_view>(std::move(poses_));
        if (walked && emotes_)
            table_.chat_emote_hash = ChatTextMapAccess::wrap<ChatEmoteData>(std::move(emotes_));
        return walked;
    }

    void id(std::uint32_t id) { table_.id = id; }
    void pose_hash(std::uint16_t count, ChatMapCountTail) {
        poses_ = std::make_unique<TextHashMap<std::string_view>>(texts_, count);
    }
    void pose_entry(std::uint64_t, const StoredString& token, const StoredString& pose) {
        poses_pending_.insert(*poses_, {store(token.encoded), store(pose.encoded)});
    }
    void emote_hash(std::uint16_t count, ChatMapCountTail) {
        emotes_ = std::make_unique<TextHashMap<ChatEmoteData>>(texts_, count);
    }
    void emote_entry(std::uint64_t, const StoredString& pose, const StoredString& my_emote,
                     const StoredString& other_emote) {
        emotes_pending_.insert(
            *emotes_, {store(pose.encoded), store(my_emote.encoded), store(other_emote.encoded)});
    }

private:
    // Each entry goes into its map once the next one is read, so that the read of the slot
    // where its probe begins, a miss in a map of thousands, overlaps reading the next one.
    template <typename Value> class DeferredInsert {
    public:
        using Entry = typename TextHashMap<Value>::Entry;

        void insert(TextHashMap<Value>& map, const Entry& entry) {
            const std::uint64_t hash = map.prepare(entry);
            if (pending_)
                map.insert_or_assign(*pending_, pending_hash_);
            pending_ = entry;
            pending_hash_ = hash;
        }
        // Inserts the last entry; `map` is null when the table has no such map.
        void finish(TextHashMap<Value>* map) {
            if (pending_ && map != nullptr)
                map->insert_or_assign(*pending_, pending_hash_);
            pending_.reset();
        }

    private:
        std::optional<Entry> pending_;
        std::uint64_t pending_hash_ = 0;
    };

    // Text the file stores as UTF-8 stays where it is; anything else is converted.
    PackedText store(const EncodedPString& encoded) { return texts_.store(encoded); }

    ChatPoseTable& table_;
    ChatPoseTexts& texts_;
    BinaryReader reader_;
    std::unique_ptr<TextHashMap<std::string_view>> poses_;
    std::unique_ptr<TextHashMap<ChatEmoteData>> emotes_;
    DeferredInsert<std::string_view> poses_pending_;
    DeferredInsert<ChatEmoteData> emotes_pending_;
};

ChatPoseTableTexts::ChatPoseTableTexts() = default;
ChatPoseTableTexts::ChatPoseTableTexts(ChatPoseTableTexts&&) noexcept = default;
ChatPoseTableTexts& ChatPoseTableTexts::operator=(ChatPoseTableTexts&&) noexcept = default;
ChatPoseTableTexts::~ChatPoseTableTexts() = default;

PackedText ChatPoseTableTexts::locate(std::string_view text) const {
    return texts_ ? texts_->locate(text) : PackedText();
}

std::array<const char*, 2> ChatPoseTableTexts::bases() const {
    return texts_ ? texts_->bases() : std::array<const char*, 2>{};
}

ChatPoseTableTexts ChatPoseTable::take_texts() {
    ChatPoseTableTexts taken;
    taken.texts_ = std::move(texts_);
    return taken;
}

// Defaulted here, where the types that the table owns are complete. The texts sit behind a
// unique_ptr, so moving a table leaves them at the same address for the maps.
ChatPoseTable::ChatPoseTable() = default;
ChatPoseTable::ChatPoseTable(ChatPoseTable&&) noexcept = default;
ChatPoseTable& ChatPoseTable::operator=(ChatPoseTable&&) noexcept = default;
ChatPoseTable::~ChatPoseTable() = default;

tl::expected<ChatPoseTable, BinReadError> ChatPoseTable::read(platform::ByteBuffer contents) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<ChatPoseTable, BinReadError> {
            ChatPoseTable table;
            table.texts_ = std::make_unique<ChatPoseTexts>(std::move(contents));
            ChatPoseTableDecoder decoder(table, *table.texts_);
            if (auto decoded = decoder.decode(); !decoded)
                return tl::unexpected(std::move(decoded.error()));
            return table;
        },
        out_of_memory);
}

tl::expected<ChatPoseTable, BinReadError> ChatPoseTable::read(BinaryReader& reader) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<ChatPoseTable, BinReadError> {
            const std::uint64_t start = reader.position();
            // Reading all that remains cannot fail.
            const auto rest = reader.read_bytes(reader.remaining());
            reader.set_position(start);
            ChatPoseTable table;
            table.texts_ = std::make_unique<ChatPoseTexts>(platform::ByteBuffer::copy_of(*rest));
            ChatPoseTableDecoder decoder(table, *table.texts_);
            if (auto decoded = decoder.decode(); !decoded)
                return tl::unexpected(std::move(decoded.error()));
            reader.set_position(start + decoder.position());
            return table;
        },
        out_of_memory);
}

} // namespace quellmar::dat
