#pragma once

#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace quellmar::dat {

// The two emote texts of a pose.
struct ChatEmoteData {
    std::string_view my_emote;
    std::string_view other_emote;

    friend bool operator==(const ChatEmoteData&, const ChatEmoteData&) = default;
};

// Where the texts of one decoded table lie. A text that the file already stores as UTF-8
// (ASCII in windows-1252, or well-formed UTF-8 behind its mark) is used where it lies in the
// file contents; every other text is converted into storage of its own. A table holds up to
// 327,675 texts, so each is addressed by a packed 64-bit reference rather than a view: the
// length in the low 18 bits (a converted text is at most 3 × 65,535 bytes), the storage in
// the next bit, the offset above.
class ChatPoseTexts {
public:
    using Ref = std::uint64_t;

    static constexpr unsigned kLengthBits = 18;
    static constexpr std::uint64_t kMaxLength = (std::uint64_t{1} << kLengthBits) - 1;

    ChatPoseTexts() = default;
    explicit ChatPoseTexts(platform::ByteBuffer contents) : contents_(std::move(contents)) {}

    std::string_view text(Ref ref) const {
        const auto length = static_cast<std::size_t>(ref & kMaxLength);
        const auto offset = static_cast<std::size_t>(ref >> (kLengthBits + 1));
        const bool converted = ((ref >> kLengthBits) & 1) != 0;
        return {(converted ? converted_.get() : contents_chars()) + offset, length};
    }

    const platform::ByteBuffer& contents() const { return contents_; }

    // A text that lies in the contents, `length` bytes from `offset`.
    static Ref in_contents(std::size_t offset, std::size_t length) {
        return (std::uint64_t{offset} << (kLengthBits + 1)) | length;
    }
    // Room for a converted text of at most `most` bytes; commit() records what was written.
    char* converted_tail(std::size_t most);
    Ref commit_converted(std::size_t written);

private:
    const char* contents_chars() const { return reinterpret_cast<const char*>(contents_.data()); }

    platform::ByteBuffer contents_;
    std::unique_ptr<char[]> converted_;
    std::size_t converted_size_ = 0;
    std::size_t converted_capacity_ = 0;
};

class ChatPoseTableDecoder;

// A hash map of a decoded table from a text to `Value`: a text (std::string_view) or the two
// texts of ChatEmoteData. Iteration yields (key, value) pairs by value, in an order that
// carries no meaning; the views stay valid as long as the table.
template <typename Value> class ChatTextMap {
public:
    static constexpr std::size_t kValueTexts = std::is_same_v<Value, ChatEmoteData> ? 2 : 1;
    using value_type = std::pair<std::string_view, Value>;
    using Entry = std::array<ChatPoseTexts::Ref, 1 + kValueTexts>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ChatTextMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        iterator() = default;
        iterator(const ChatTextMap* map, std::size_t index) : map_(map), index_(index) {}

        value_type operator*() const { return map_->pair_of(map_->entries_[index_]); }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.index_ == b.index_;
        }

    private:
        const ChatTextMap* map_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, entries_.size()}; }

    std::optional<Value> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }

private:
    friend class ChatPoseTableDecoder;

    // Room for `count` entries, taken before any is inserted, so the map never grows.
    void reserve(const ChatPoseTexts& texts, std::size_t count);
    // A later entry with the same key replaces the earlier one's value.
    void insert_or_assign(const Entry& entry);
    // The slot that holds `key`, or the empty slot where it belongs.
    std::uint32_t* slot_of(std::string_view key, std::uint64_t hash) const;

    value_type pair_of(const Entry& entry) const {
        if constexpr (kValueTexts == 1)
            return {texts_->text(entry[0]), texts_->text(entry[1])};
        else
            return {texts_->text(entry[0]),
                    ChatEmoteData{texts_->text(entry[1]), texts_->text(entry[2])}};
    }

    const ChatPoseTexts* texts_ = nullptr;
    std::vector<Entry> entries_;
    // Open addressing: each slot holds 16 bits of the key's hash above the entry's index + 1;
    // 0 is an empty slot. A table holds at most 65,535 entries per map.
    std::unique_ptr<std::uint32_t[]> slots_;
    std::size_t slot_mask_ = 0;
};

extern template class ChatTextMap<std::string_view>;
extern template class ChatTextMap<ChatEmoteData>;

// The decoded chat pose table. It owns every text (decoded to UTF-8); built once, then only
// read. Map iteration order carries no meaning. Move-only.
class ChatPoseTable {
public:
    using PoseHash = ChatTextMap<std::string_view>;
    using EmoteHash = ChatTextMap<ChatEmoteData>;

    ChatPoseTable() = default;
    ChatPoseTable(ChatPoseTable&&) noexcept = default;
    ChatPoseTable& operator=(ChatPoseTable&&) noexcept = default;
    ChatPoseTable(const ChatPoseTable&) = delete;
    ChatPoseTable& operator=(const ChatPoseTable&) = delete;
    ~ChatPoseTable() = default;

    // Decodes the table from the reader's position (always little-endian), from a copy of the
    // bytes that remain. On failure the reader's position is set back to where the table
    // began; on success it stands after the last entry's fill.
    [[nodiscard]] static tl::expected<ChatPoseTable, platform::BinReadError>
    read(platform::BinaryReader& reader);
    // Decodes the table from the whole file contents, starting at their first byte, and keeps
    // them: texts stored as UTF-8 are used in place.
    [[nodiscard]] static tl::expected<ChatPoseTable, platform::BinReadError>
    read(platform::ByteBuffer contents);

    std::uint32_t id = 0;
    PoseHash chat_pose_hash;   // emote token -> pose name
    EmoteHash chat_emote_hash; // pose name -> its two texts

private:
    friend class ChatPoseTableDecoder;

    // On the heap so that the maps' pointer to it survives moves of the table.
    std::unique_ptr<ChatPoseTexts> texts_;
};

} // namespace quellmar::dat
