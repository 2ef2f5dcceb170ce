// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"
#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/source_location.hpp"
#include "read/pstring_encoding.hpp"

#include <cstdint>
#include <string_view>

namespace quellmar::dat {

// One string of the table as stored: its bytes and encoding, and where its length prefix lies.
struct StoredString {
    EncodedPString encoded;
    std::uint64_t offset = 0;
};

namespace chat_pose_table_walk_detail {

template <typename T> using Result = platform::BinaryReader::Result<T>;

inline constexpr std::string_view kTableRecord = "ChatPoseTable";
inline constexpr std::string_view kEmoteRecord = "ChatEmoteData";

// Adds the frame naming `field` of `record` to a failed result; the frame points at the caller.
template <typename T>
[[nodiscard]] Result<T>
in_field(Result<T> result, std::string_view field, std::string_view record,
         platform::SourceLocation where = platform::SourceLocation::current()) {
    if (!result)
        result.error().with_field_context(field, record, where);
    return result;
}

} // namespace chat_pose_table_walk_detail

// The one reading of a table's bytes: the id, each map's count, and every entry's padded
// strings in stored order, with the failures and context frames of a damaged table. What is
// read goes to `Visitor`, so that the decoded table and the inspection of its entries cannot
// disagree on where an entry lies or how a string is encoded. The visitor provides:
//
//   void id(std::uint32_t);
//   void pose_hash(std::uint16_t count, ChatMapCountTail tail); // before the chat_pose_hash
//   entries void pose_entry(std::uint64_t offset, const StoredString& token, const StoredString&
//   pose); void emote_hash(std::uint16_t count, ChatMapCountTail tail); // before the
//   chat_emote_hash
//                                                                  // entries
//   void emote_entry(std::uint64_t offset, const StoredString& pose, const StoredString& my_emote,
//                    const StoredString& other_emote);
template <typename Visitor> class ChatPoseTableWalk {
public:
    ChatPoseTableWalk(platform::BinaryReader& reader, Visitor& visitor)
        : reader_(reader), visitor_(visitor) {}

    [[nodiscard]] chat_pose_table_walk_detail::Result<void> walk() {
        using namespace chat_pose_table_walk_detail;
        auto id = in_field(reader_.read_u32(), "id", kTableRecord);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        visitor_.id(*id);
        auto poses = in_field(read_pose_hash(), "chat_pose_hash", kTableRecord);
        if (!poses)
            return poses;
        return in_field(read_emote_hash(), "chat_emote_hash", kTableRecord);
    }

private:
    template <typename T> using Result = chat_pose_table_walk_detail::Result<T>;

    static constexpr std::size_t kLengthWidth = 2;
    static constexpr std::uint64_t kStringAlignment = 4;

    [[nodiscard]] Result<void> read_pose_hash() {
        ChatMapCountTail tail{};
        auto count = read_count(tail);
        if (!count)
            return tl::unexpected(std::move(count.error()));
        visitor_.pose_hash(*count, tail);
        for (std::uint16_t i = 0; i < *count; ++i) {
            const std::uint64_t offset = reader_.position();
            auto token = read_padded_string();
            if (!token)
                return tl::unexpected(std::move(token.error()));
            auto pose = read_padded_string();
            if (!pose)
                return tl::unexpected(std::move(pose.error()));
            visitor_.pose_entry(offset, *token, *pose);
        }
        return {};
    }

    [[nodiscard]] Result<void> read_emote_hash() {
        using namespace chat_pose_table_walk_detail;
        ChatMapCountTail tail{};
        auto count = read_count(tail);
        if (!count)
            return tl::unexpected(std::move(count.error()));
        visitor_.emote_hash(*count, tail);
        for (std::uint16_t i = 0; i < *count; ++i) {
            const std::uint64_t offset = reader_.position();
            auto pose = read_padded_string();
            if (!pose)
                return tl::unexpected(std::move(pose.error()));
            auto my_emote = in_field(read_padded_string(), "my_emote", kEmoteRecord);
            if (!my_emote)
                return tl::unexpected(std::move(my_emote.error()));
            auto other_emote = in_field(read_padded_string(), "other_emote", kEmoteRecord);
            if (!other_emote)
                return tl::unexpected(std::move(other_emote.error()));
            visitor_.emote_entry(offset, *pose, *my_emote, *other_emote);
        }
        return {};
    }

    // A map's stored entry count, then two bytes that must be present but mean nothing, which
    // go into `tail` as they are.
    [[nodiscard]] Result<std::uint16_t> read_count(ChatMapCountTail& tail) {
        auto count = reader_.read_u16();
        if (!count)
            return count;
        auto ignored = reader_.read_bytes(2);
        if (!ignored)
            return tl::unexpected(std::move(ignored.error()));
        tail = {(*ignored)[0], (*ignored)[1]};
        return count;
    }

    [[nodiscard]] Result<StoredString> read_padded_string() {
        const std::uint64_t offset = reader_.position();
        auto encoded = read_pstring_encoded(reader_, kLengthWidth);
        if (!encoded)
            return tl::unexpected(std::move(encoded.error()));
        auto skipped = skip_fill();
        if (!skipped)
            return tl::unexpected(std::move(skipped.error()));
        return StoredString{*encoded, offset};
    }

    // Moves to the next multiple of four counted from the table's start. The fill bytes are
    // not read, so a fill running past the end only fails the next read.
    [[nodiscard]] Result<void> skip_fill() {
        const std::uint64_t position = reader_.position();
        const std::uint64_t misalignment = position % kStringAlignment;
        if (misalignment == 0)
            return {};
        const std::uint64_t fill = kStringAlignment - misalignment;
        if (position > UINT64_MAX - fill) {
            return tl::unexpected(platform::BinReadError(platform::IoError::invalid_seek()));
        }
        reader_.set_position(position + fill);
        return {};
    }

    platform::BinaryReader& reader_;
    Visitor& visitor_;
};

} // namespace quellmar::dat
