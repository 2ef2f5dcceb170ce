/*
 * Decodes a chat pose table: a 32-bit id, a map from tokens to poses, then a map from poses to
 * pairs of emotes. The bytes first move into a ChatPoseTexts owned by the table, and the decoder
 * walks them there. Each string becomes a PackedText that refers to those bytes or to converted
 * text kept beside them, and the maps are built over the same object. The texts must therefore
 * exist before the decoder does and live as long as the maps. Running out of memory comes back as
 * a read error.
 */
#include "quellmar/dat/file_type/chat_pose_table.hpp"

#include "chat_pose_texts.hpp"
#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/source_location.hpp"
#include "text_hash_map.hpp"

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
[[nodiscard]] Result<T> in_field(Result<T> result, std::string_view field, std::string_view record,
                                 SourceLocation where = SourceLocation::current()) {
    // A success passes through untouched. Calls nest, so a failure can collect an inner frame for
    // the emote and an outer one for the map.
    if (!result)
        result.error().with_field_context(field, record, where);
    return result;
}

// A table too large for the memory there is fails like a damaged one, with this root.
BinReadError out_of_memory() {
    return platform::IoError::out_of_memory();
}

} // namespace

// Decodes a table from the start of its texts' contents into the table's maps.
class ChatPoseTableDecoder {
public:
    // The reader looks straight into the bytes that `texts` owns; store relies on this to turn a
    // text's address into an offset.
    explicit ChatPoseTableDecoder(ChatPoseTexts& texts)
        : texts_(texts), reader_(texts.contents().span()) {}

    // Where decoding stopped, counted from the start of the contents.
    std::uint64_t position() const { return reader_.position(); }

    // Fills the table as it goes, so after a failure it may hold the id and the first map. Both
    // callers then drop it.
    [[nodiscard]] Result<void> decode(ChatPoseTable& table) {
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
    [[nodiscard]] Result<void> read_pose_hash(ChatPoseTable::PoseHash& hash) {
        auto count = read_count();
        if (!count)
            return tl::unexpected(std::move(count.error()));
        // The count is 16 bits wide, so even a damaged one announces at most 65,535 entries. The
        // map is built aside and handed to the table only when all its entries have been read.
        auto map = std::make_unique<TextHashMap<std::string_view>>(texts_, *count);
        for (std::uint16_t i = 0; i < *count; ++i) {
            auto token = read_padded_string();
            if (!token)
                return tl::unexpected(std::move(token.error()));
            auto pose = read_padded_string();
            if (!pose)
                return tl::unexpected(std::move(pose.error()));
            // A repeated token is not an error: the later pose replaces the earlier one, and the
            // map ends up with fewer entries than the count.
            map->insert_or_assign({*token, *pose});
        }
        hash = ChatTextMapAccess::wrap<std::string_view>(std::move(map));
        return {};
    }

    [[nodiscard]] Result<void> read_emote_hash(ChatPoseTable::EmoteHash& hash) {
        auto count = read_count();
        if (!count)
            return tl::unexpected(std::move(count.error()));
        auto map = std::make_unique<TextHashMap<ChatEmoteData>>(texts_, *count);
        for (std::uint16_t i = 0; i < *count; ++i) {
            auto pose = read_padded_string();
            if (!pose)
                return tl::unexpected(std::move(pose.error()));
            // The two emotes get a frame of their own; a failure in the count or in the pose
            // before them is reported against the whole map.
            auto my_emote = in_field(read_padded_string(), "my_emote", kEmoteRecord);
            if (!my_emote)
                return tl::unexpected(std::move(my_emote.error()));
            auto other_emote = in_field(read_padded_string(), "other_emote", kEmoteRecord);
            if (!other_emote)
                return tl::unexpected(std::move(other_emote.error()));
            map->insert_or_assign({*pose, *my_emote, *other_emote});
        }
        hash = ChatTextMapAccess::wrap<ChatEmoteData>(std::move(map));
        return {};
    }

    // A map's stored entry count, then two bytes that must be present but mean nothing.
    [[nodiscard]] Result<std::uint16_t> read_count() {
        auto count = reader_.read_u16();
        if (!count)
            return count;
        // In the first map they follow four bytes of id and two of count, so the first string
        // starts at byte 8, a multiple of four as skip_fill wants it.
        auto ignored = reader_.read_bytes(2);
        if (!ignored)
            return tl::unexpected(std::move(ignored.error()));
        return count;
    }

    // The text is stored before the fill is skipped, and a failure in either step ends the table.
    [[nodiscard]] Result<PackedText> read_padded_string() {
        auto encoded = read_pstring_encoded(reader_, kLengthWidth);
        if (!encoded)
            return tl::unexpected(std::move(encoded.error()));
        const PackedText text = store(*encoded);
        auto skipped = skip_fill();
        if (!skipped)
            return tl::unexpected(std::move(skipped.error()));
        return text;
    }

    // Text the file stores as UTF-8 stays where it is; anything else is converted.
    PackedText store(const EncodedPString& encoded) {
        // An empty text has no bytes to point at, so no offset is worked out from its address.
        if (encoded.text.empty())
            return ChatPoseTexts::in_contents(0, 0);
        if (platform::decodes_to_itself(encoded.encoding, encoded.text)) {
            // Both pointers lie in the same buffer, which is what makes their difference a valid
            // offset.
            const auto offset =
                static_cast<std::size_t>(encoded.text.data() - texts_.contents().data());
            return ChatPoseTexts::in_contents(offset, encoded.text.size());
        }
        // Room for the longest possible result is requested first, the text is decoded straight
        // into it, and the commit receives what the decoding returned. Nothing else may use the
        // converted texts between these calls.
        const std::size_t most = platform::max_decoded_size(encoded.text.size());
        char* out = texts_.converted_tail(most);
        return texts_.commit_converted(
            platform::decode_text_into(encoded.encoding, encoded.text, {out, most}));
    }

    // Moves to the next multiple of four counted from the table's start. The fill bytes are
    // not read, so a fill running past the end only fails the next read.
    [[nodiscard]] Result<void> skip_fill() {
        // At position 15 the misalignment is 3 and the fill 1, so reading goes on at 16; at 16
        // nothing is skipped.
        const std::uint64_t position = reader_.position();
        const std::uint64_t misalignment = position % kStringAlignment;
        if (misalignment == 0)
            return {};
        const std::uint64_t fill = kStringAlignment - misalignment;
        // Keeps the sum below from wrapping round to a position near the start.
        if (position > UINT64_MAX - fill) {
            return tl::unexpected(BinReadError(platform::IoError::invalid_seek()));
        }
        reader_.set_position(position + fill);
        return {};
    }

    ChatPoseTexts& texts_;
    BinaryReader reader_;
};

// Defaulted here, where the types that the table owns are complete. The texts sit behind a
// unique_ptr, so moving a table leaves them at the same address for the maps.
ChatPoseTable::ChatPoseTable() = default;
ChatPoseTable::ChatPoseTable(ChatPoseTable&&) noexcept = default;
ChatPoseTable& ChatPoseTable::operator=(ChatPoseTable&&) noexcept = default;
ChatPoseTable::~ChatPoseTable() = default;

// Takes over the buffer without copying it. Bytes after the second map are not looked at and cause
// no error.
tl::expected<ChatPoseTable, BinReadError> ChatPoseTable::read(platform::ByteBuffer contents) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<ChatPoseTable, BinReadError> {
            ChatPoseTable table;
            table.texts_ = std::make_unique<ChatPoseTexts>(std::move(contents));
            ChatPoseTableDecoder decoder(*table.texts_);
            if (auto decoded = decoder.decode(table); !decoded)
                return tl::unexpected(std::move(decoded.error()));
            return table;
        },
        out_of_memory);
}

// The table's length is known only after decoding, so everything that remains is copied and the
// reader is then placed behind the part that was used.
tl::expected<ChatPoseTable, BinReadError> ChatPoseTable::read(BinaryReader& reader) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<ChatPoseTable, BinReadError> {
            const std::uint64_t start = reader.position();
            // Reading all that remains cannot fail.
            const auto rest = reader.read_bytes(reader.remaining());
            // Back to the start before anything can fail, so a failed read leaves the reader where
            // it was.
            reader.set_position(start);
            ChatPoseTable table;
            // In the copy the table begins at 0, so its alignment does not depend on where it lay
            // in the reader.
            table.texts_ = std::make_unique<ChatPoseTexts>(platform::ByteBuffer::copy_of(*rest));
            ChatPoseTableDecoder decoder(*table.texts_);
            if (auto decoded = decoder.decode(table); !decoded)
                return tl::unexpected(std::move(decoded.error()));
            // A table of 40 bytes starting at 100 leaves the reader at 140. Fill missing after the
            // last string is counted too, so this can lie up to three bytes past the end.
            reader.set_position(start + decoder.position());
            return table;
        },
        out_of_memory);
}

} // namespace quellmar::dat
