#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/platform/byte_buffer.hpp"

namespace quellmar::content {

// An emote token and the pose it plays. Texts are views into the owning catalog.
struct SoulEmoteToken {
    static constexpr std::size_t kTexts = 2;

    std::string_view token;
    std::string_view pose;

    friend bool operator==(const SoulEmoteToken&, const SoulEmoteToken&) = default;
};

// A pose and its two texts: for the one who performs it and for everyone else.
struct SoulEmotePose {
    static constexpr std::size_t kTexts = 3;

    std::string_view pose;
    std::string_view my_emote;
    std::string_view other_emote;

    friend bool operator==(const SoulEmotePose&, const SoulEmotePose&) = default;
};

// What a token resolves to; the emote texts are absent when the catalog lacks the pose.
struct ResolvedSoulEmote {
    std::string_view token;
    std::string_view pose;
    std::optional<std::string_view> my_emote;
    std::optional<std::string_view> other_emote;

    friend bool operator==(const ResolvedSoulEmote&, const ResolvedSoulEmote&) = default;
};

// Where a catalog text lies in the catalog's text buffer, packed into 64 bits: the length in
// the low 18 bits (no decoded table text is longer than 3 × 65,535 bytes), the offset above.
// Half the size of a view, which counts when a catalog holds 327,675 texts.
class CatalogText {
public:
    static constexpr unsigned kLengthBits = 18;

    CatalogText() = default;
    CatalogText(std::size_t offset, std::size_t length)
        : packed_((std::uint64_t{offset} << kLengthBits) | length) {}

    std::string_view in(const char* texts) const {
        return {texts + (packed_ >> kLengthBits),
                static_cast<std::size_t>(packed_ & ((std::uint64_t{1} << kLengthBits) - 1))};
    }

private:
    std::uint64_t packed_ = 0;
};

// An ordered map that is built once and then only read: records sorted by their first text,
// the key, as strings of unsigned bytes, unique keys, lookups by bisection. Records are kept
// as CatalogTexts and handed out as `Record` values whose views point into the catalog.
template <typename Record> class SortedTextMap {
public:
    using Texts = std::array<CatalogText, Record::kTexts>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Record;

        // What operator-> hands out: the record, held long enough for one member access.
        struct Arrow {
            Record record;
            const Record* operator->() const { return &record; }
        };

        iterator() = default;
        iterator(const SortedTextMap* map, std::size_t index) : map_(map), index_(index) {}

        Record operator*() const { return map_->record_of(map_->records_[index_]); }
        Arrow operator->() const { return {**this}; }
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
        const SortedTextMap* map_ = nullptr;
        std::size_t index_ = 0;
    };

    SortedTextMap() = default;
    // `records` must already be sorted by key with unique keys; their texts lie in `texts`.
    SortedTextMap(const char* texts, std::vector<Texts> records)
        : texts_(texts), records_(std::move(records)) {}

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, records_.size()}; }

    std::optional<Record> find(std::string_view key) const {
        const auto found = std::lower_bound(
            records_.begin(), records_.end(), key,
            [this](const Texts& record, std::string_view wanted) { return key_of(record) < wanted; });
        if (found == records_.end() || key_of(*found) != key)
            return std::nullopt;
        return record_of(*found);
    }

private:
    std::string_view key_of(const Texts& record) const { return record[0].in(texts_); }

    Record record_of(const Texts& record) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Record{record[I].in(texts_)...};
        }(std::make_index_sequence<Record::kTexts>{});
    }

    const char* texts_ = nullptr;
    std::vector<Texts> records_;
};

// The soul emote catalog: tokens and poses in byte order of their keys. The catalog owns one
// buffer with copies of all its texts; its records are views into it. It checks no
// cross-references: a token may name a pose that `poses` lacks.
class SoulEmoteCatalog {
public:
    SoulEmoteCatalog() = default;

    // Copies the table's texts into a new catalog.
    static SoulEmoteCatalog from_chat_pose_table(const dat::ChatPoseTable& table);
    // The same, releasing each part of the table as soon as its texts are copied, so that the
    // table and the catalog hold less memory at once.
    static SoulEmoteCatalog from_chat_pose_table(dat::ChatPoseTable&& table);

    SortedTextMap<SoulEmoteToken> tokens;
    SortedTextMap<SoulEmotePose> poses;

    // Exact byte comparison: no case folding, no trimming.
    std::optional<ResolvedSoulEmote> resolve(std::string_view token) const;

private:
    // Sorts the copied entries into the two maps over `texts`, which holds their texts.
    static SoulEmoteCatalog from_copies(platform::ByteBuffer texts,
                                        std::vector<SortedTextMap<SoulEmoteToken>::Texts> tokens,
                                        std::vector<SortedTextMap<SoulEmotePose>::Texts> poses);

    platform::ByteBuffer texts_;
};

} // namespace quellmar::content
