#include "quellmar/dat/file_type/chat_pose_table.hpp"

#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/source_location.hpp"
#include "text_arena.hpp"

namespace quellmar::dat {

namespace {

using platform::BinaryReader;
using platform::BinReadError;
using platform::SourceLocation;
template <typename T> using Result = BinaryReader::Result<T>;

constexpr std::string_view kTableRecord = "ChatPoseTable";
constexpr std::string_view kEmoteRecord = "ChatEmoteData";
constexpr std::size_t kLengthWidth = 2;
constexpr std::uint64_t kStringAlignment = 4;

// Adds the frame naming `field` of `record` to a failed result; the frame points at the caller.
template <typename T>
Result<T> in_field(Result<T> result, std::string_view field, std::string_view record,
                   SourceLocation where = SourceLocation::current()) {
    if (!result)
        result.error().with_field_context(field, record, where);
    return result;
}

class TableDecoder {
public:
    TableDecoder(BinaryReader& reader, TextArena& arena)
        : reader_(reader), table_start_(reader.position()), arena_(arena) {}

    Result<void> decode(ChatPoseTable& table) {
        auto id = in_field(reader_.read_u32(), "id", kTableRecord);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        table.id = *id;
        auto poses = in_field(read_pose_hash(table.chat_pose_hash), "chat_pose_hash", kTableRecord);
        if (!poses)
            return poses;
        return in_field(read_emote_hash(table.chat_emote_hash), "chat_emote_hash", kTableRecord);
    }

private:
    Result<void> read_pose_hash(ChatPoseTable::PoseHash& hash) {
        auto count = read_count();
        if (!count)
            return tl::unexpected(std::move(count.error()));
        hash.reserve(*count);
        for (std::uint16_t i = 0; i < *count; ++i) {
            auto token = read_padded_string();
            if (!token)
                return tl::unexpected(std::move(token.error()));
            auto pose = read_padded_string();
            if (!pose)
                return tl::unexpected(std::move(pose.error()));
            hash.insert_or_assign(*token, *pose);
        }
        return {};
    }

    Result<void> read_emote_hash(ChatPoseTable::EmoteHash& hash) {
        auto count = read_count();
        if (!count)
            return tl::unexpected(std::move(count.error()));
        hash.reserve(*count);
        for (std::uint16_t i = 0; i < *count; ++i) {
            auto pose = read_padded_string();
            if (!pose)
                return tl::unexpected(std::move(pose.error()));
            auto emote = read_emote_data();
            if (!emote)
                return tl::unexpected(std::move(emote.error()));
            hash.insert_or_assign(*pose, *emote);
        }
        return {};
    }

    Result<ChatEmoteData> read_emote_data() {
        auto my_emote = in_field(read_padded_string(), "my_emote", kEmoteRecord);
        if (!my_emote)
            return tl::unexpected(std::move(my_emote.error()));
        auto other_emote = in_field(read_padded_string(), "other_emote", kEmoteRecord);
        if (!other_emote)
            return tl::unexpected(std::move(other_emote.error()));
        return ChatEmoteData{*my_emote, *other_emote};
    }

    // A map's stored entry count, then two bytes that must be present but mean nothing.
    Result<std::uint16_t> read_count() {
        auto count = reader_.read_u16();
        if (!count)
            return count;
        auto ignored = reader_.read_bytes(2);
        if (!ignored)
            return tl::unexpected(std::move(ignored.error()));
        return count;
    }

    Result<std::string_view> read_padded_string() {
        auto encoded = read_pstring_encoded(reader_, kLengthWidth);
        if (!encoded)
            return tl::unexpected(std::move(encoded.error()));
        const std::string_view text = arena_.store(encoded->encoding, encoded->text);
        auto skipped = skip_fill();
        if (!skipped)
            return tl::unexpected(std::move(skipped.error()));
        return text;
    }

    // Moves to the next multiple of four counted from the table's start. The fill bytes are
    // not read, so a fill running past the end only fails the next read.
    Result<void> skip_fill() {
        const std::uint64_t position = reader_.position();
        const std::uint64_t misalignment = (position - table_start_) % kStringAlignment;
        if (misalignment == 0)
            return {};
        const std::uint64_t fill = kStringAlignment - misalignment;
        if (position > UINT64_MAX - fill) {
            return tl::unexpected(BinReadError(platform::IoError::invalid_seek()));
        }
        reader_.set_position(position + fill);
        return {};
    }

    BinaryReader& reader_;
    std::uint64_t table_start_;
    TextArena& arena_;
};

} // namespace

tl::expected<ChatPoseTable, BinReadError> ChatPoseTable::read(BinaryReader& reader) {
    const std::uint64_t start = reader.position();
    TextArena arena(reader.remaining());
    ChatPoseTable table;
    if (auto decoded = TableDecoder(reader, arena).decode(table); !decoded) {
        reader.set_position(start);
        return tl::unexpected(std::move(decoded.error()));
    }
    table.text_chunks_ = std::move(arena).release();
    return table;
}

} // namespace quellmar::dat
