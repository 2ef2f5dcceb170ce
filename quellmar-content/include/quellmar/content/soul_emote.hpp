#pragma once

#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// The first eight bytes of a key, zero-filled, as a big-endian number: keys in byte order
// have their prefixes in the same order, so that most comparisons of a sort or a bisection
// are one comparison of two numbers.
inline std::uint64_t key_prefix(std::string_view key) {
    if (key.size() >= 8 && std::endian::native == std::endian::little) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data(), sizeof word);
        return __builtin_bswap64(word);
    }
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return prefix;
}

// An ordered map that is built once and then only read: records sorted by their first text,
// the key, as strings of unsigned bytes, unique keys, lookups by bisection. Records are kept
// as CatalogTexts and handed out as `Record` values whose views point into the catalog; the
// keys' prefixes are kept beside them for the bisection.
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
    // `records` must already be sorted by key with unique keys; their texts lie in `texts`, and
    // `key_prefixes` holds the key_prefix of each.
    SortedTextMap(const char* texts, std::vector<Texts> records,
                  std::vector<std::uint64_t> key_prefixes)
        : texts_(texts), records_(std::move(records)), key_prefixes_(std::move(key_prefixes)) {}

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, records_.size()}; }

    std::optional<Record> find(std::string_view key) const {
        const std::uint64_t prefix = key_prefix(key);
        std::size_t first = first_prefix_at_least(prefix);
        if (first == records_.size() || key_prefixes_[first] != prefix)
            return std::nullopt;
        // Keys that share the prefix stand together and are told apart by the whole key.
        if (first + 1 < records_.size() && key_prefixes_[first + 1] == prefix)
            first = first_key_at_least(key, first, prefix);
        if (first == records_.size() || key_of(records_[first]) != key)
            return std::nullopt;
        return record_of(records_[first]);
    }

private:
    std::string_view key_of(const Texts& record) const { return record[0].in(texts_); }

    // The first record from `first` on whose key is not less than `key`, among the records
    // whose key prefix is `prefix`, which begin at `first`.
    std::size_t first_key_at_least(std::string_view key, std::size_t first,
                                   std::uint64_t prefix) const {
        std::size_t count =
            (prefix == UINT64_MAX ? records_.size() : first_prefix_at_least(prefix + 1)) - first;
        while (count > 0) {
            const std::size_t half = count / 2;
            if (key_of(records_[first + half]) < key) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    }

    // The first record whose key prefix is not less than `prefix`, by a bisection without
    // branches on the data, so that it costs no mispredicted jumps.
    std::size_t first_prefix_at_least(std::uint64_t prefix) const {
        if (key_prefixes_.empty())
            return 0;
        const std::uint64_t* base = key_prefixes_.data();
        std::size_t count = key_prefixes_.size();
        while (count > 1) {
            const std::size_t half = count / 2;
            base = base[half] < prefix ? base + half : base;
            count -= half;
        }
        return static_cast<std::size_t>(base - key_prefixes_.data()) + (*base < prefix ? 1 : 0);
    }

    Record record_of(const Texts& record) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Record{record[I].in(texts_)...};
        }
        (std::make_index_sequence<Record::kTexts>{});
    }

    const char* texts_ = nullptr;
    std::vector<Texts> records_;
    std::vector<std::uint64_t> key_prefixes_;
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
