// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/file_type/packed_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::content {

// How many texts a record holds; the first is its key. A record (SoulEmoteToken,
// SoulEmotePose) is its texts, as views, and nothing else.
template <typename Record>
inline constexpr std::size_t kRecordTexts = sizeof(Record) / sizeof(std::string_view);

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

// The two buffers that the catalog's packed texts choose between (PackedText::buffer()).
using TextBases = std::array<const char*, 2>;

// The records behind a SortedTextMap: sorted by key, unique keys, lookups by bisection.
// Records are kept as packed texts in the catalog's text buffers and handed out as `Record`
// values whose views point into them; the keys' prefixes are kept beside them for the
// bisection.
template <typename Record> class SortedRecords {
public:
    static_assert(sizeof(Record) == kRecordTexts<Record> * sizeof(std::string_view),
                  "a record holds its texts as views and nothing else");
    using Texts = std::array<dat::PackedText, kRecordTexts<Record>>;

    // Sorts `records`, whose texts lie in `bases`, by key with a stable sort and keeps the
    // last record of each run of equal keys, so that the result does not depend on the order
    // in which the records were collected.
    SortedRecords(TextBases bases, std::vector<Texts> records) : bases_(bases) {
        sort_unique(std::move(records));
    }

    std::size_t size() const { return records_.size(); }
    Record at(std::size_t position) const { return record_of(records_[position]); }

    std::optional<Record> find(std::string_view key) const {
        const std::uint64_t prefix = key_prefix(key);
        return found_at(key, prefix, first_prefix_at_least(prefix));
    }

    // find() of each of `keys` into `found`, which is as long. The bisections run side by
    // side, so that their reads of memory, each waiting for the one before it in its own
    // bisection, overlap instead of following one another.
    void find_each(std::span<const std::string_view> keys,
                   std::span<std::optional<Record>> found) const {
        constexpr std::size_t kLanes = 16;
        for (std::size_t start = 0; start < keys.size(); start += kLanes) {
            const std::size_t lanes = std::min(kLanes, keys.size() - start);
            std::array<std::uint64_t, kLanes> prefixes{};
            std::array<std::size_t, kLanes> firsts{};
            for (std::size_t lane = 0; lane < lanes; ++lane)
                prefixes[lane] = key_prefix(keys[start + lane]);
            firsts_prefix_at_least({prefixes.data(), lanes}, {firsts.data(), lanes});
            for (std::size_t lane = 0; lane < lanes; ++lane)
                if (firsts[lane] < records_.size())
                    __builtin_prefetch(&records_[firsts[lane]]);
            for (std::size_t lane = 0; lane < lanes; ++lane)
                found[start + lane] = found_at(keys[start + lane], prefixes[lane], firsts[lane]);
        }
    }

private:
    // The record whose key is `key`, given `first`, the first record whose key prefix is not
    // less than `prefix`, the key's.
    std::optional<Record> found_at(std::string_view key, std::uint64_t prefix,
                                   std::size_t first) const {
        if (first == records_.size() || key_prefixes_[first] != prefix)
            return std::nullopt;
        // Keys that share the prefix stand together and are told apart by the whole key.
        if (first + 1 < records_.size() && key_prefixes_[first + 1] == prefix)
            first = first_key_at_least(key, first, prefix);
        if (first == records_.size() || key_of(records_[first]) != key)
            return std::nullopt;
        return record_of(records_[first]);
    }

    std::string_view text_of(dat::PackedText text) const { return text.in(bases_[text.buffer()]); }
    std::string_view key_of(const Texts& record) const { return text_of(record[0]); }

    void sort_unique(std::vector<Texts> records) {
        // Sorting (prefix, index) pairs keeps the keys out of most comparisons; the index
        // makes the order total, which is what makes the sort stable.
        struct Item {
            std::uint64_t prefix;
            std::uint32_t index;
        };
        const auto key = [&](const Item& item) { return key_of(records[item.index]); };
        std::vector<Item> items(records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            items[i] = {key_prefix(key_of(records[i])), static_cast<std::uint32_t>(i)};
        std::sort(items.begin(), items.end(), [&key](const Item& a, const Item& b) {
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix;
            if (const int order = key(a).compare(key(b)); order != 0)
                return order < 0;
            return a.index < b.index;
        });

        records_.reserve(items.size());
        key_prefixes_.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i + 1 < items.size() && items[i + 1].prefix == items[i].prefix &&
                key(items[i + 1]) == key(items[i]))
                continue;
            records_.push_back(records[items[i].index]);
            key_prefixes_.push_back(items[i].prefix);
        }
    }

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

    // first_prefix_at_least() of each of `prefixes`, in lockstep: every bisection of the same
    // number of records takes the same steps.
    void firsts_prefix_at_least(std::span<const std::uint64_t> prefixes,
                                std::span<std::size_t> firsts) const {
        constexpr std::size_t kMaxLanes = 16;
        if (key_prefixes_.empty()) {
            std::fill(firsts.begin(), firsts.end(), 0);
            return;
        }
        std::array<const std::uint64_t*, kMaxLanes> bases{};
        const std::size_t lanes = prefixes.size();
        for (std::size_t lane = 0; lane < lanes; ++lane)
            bases[lane] = key_prefixes_.data();
        std::size_t count = key_prefixes_.size();
        while (count > 1) {
            const std::size_t half = count / 2;
            for (std::size_t lane = 0; lane < lanes; ++lane)
                bases[lane] = bases[lane][half] < prefixes[lane] ? bases[lane] + half : bases[lane];
            count -= half;
        }
        for (std::size_t lane = 0; lane < lanes; ++lane)
            firsts[lane] = static_cast<std::size_t>(bases[lane] - key_prefixes_.data()) +
                           (*bases[lane] < prefixes[lane] ? 1 : 0);
    }

    Record record_of(const Texts& record) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Record{text_of(record[I])...};
        }
        (std::make_index_sequence<kRecordTexts<Record>>{});
    }

    TextBases bases_;
    std::vector<Texts> records_;
    std::vector<std::uint64_t> key_prefixes_;
};

} // namespace quellmar::content
