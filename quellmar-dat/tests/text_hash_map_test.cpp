// SPDX-License-Identifier: MIT
#include "file_type/text_hash.hpp"
#include "file_type/text_hash_map.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::ChatPoseTableBuilder;

constexpr std::size_t kMostEntries = 65535;

struct KnownHash {
    const char* name;
    std::string text;
    TextHashKey key;
    std::uint64_t hash;
};

class TextHash : public testing::TestWithParam<KnownHash> {};

// Reference values of SipHash-1-3; the key 00 01 .. 0F is the reference implementation's.
TEST_P(TextHash, IsSipHash13) {
    EXPECT_EQ(hash_text(GetParam().text, GetParam().key), GetParam().hash);
}

constexpr TextHashKey kZeroKey{0, 0};
constexpr TextHashKey kCountingKey{0x0706050403020100, 0x0F0E0D0C0B0A0908};

INSTANTIATE_TEST_SUITE_P(
    ShortAndLongTexts, TextHash,
    testing::Values(
        KnownHash{"empty_counting_key", "", kCountingKey, 0xABAC0158050FC4DC},
        KnownHash{"empty_zero_key", "", kZeroKey, 0xD1FBA762150C532C},
        KnownHash{"four_bytes", "wave", kZeroKey, 0x3AF1CB7633944DE2},
        KnownHash{"seven_bytes", "1234567", kZeroKey, 0xA33D651594FDAE81},
        KnownHash{"eight_bytes", "12345678", kZeroKey, 0x3489982430560A87},
        KnownHash{"three_words_and_a_tail", "You wave at everyone.", kCountingKey,
                  0xF6B343431CFFC60A},
        KnownHash{
            "sixteen_counting_bytes",
            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 16),
            kCountingKey, 0xCC4FDD1A7D908B66}),
    test_support::CaseName{});

TEST(TextHash, DependsOnTheKey) {
    EXPECT_NE(hash_text("wave", kZeroKey), hash_text("wave", kCountingKey));
    EXPECT_NE(hash_text("wave", {0, 1}), hash_text("wave", {1, 0}));
}

TEST(TextHash, ProcessKeyIsDrawnOnce) {
    const TextHashKey& key = process_text_hash_key();
    EXPECT_EQ(&process_text_hash_key(), &key);
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
}

// The unkeyed hash that the maps once used. Its rounds can be undone, so texts that all hash
// alike under it can be made at will: each key's first eight bytes choose the state after
// them, and the last eight cancel that state, so every key ends in the same state.
class UnkeyedHash {
public:
    static std::uint64_t hash(std::string_view text) {
        std::uint64_t state = text.size() * kMultiplier;
        for (std::size_t i = 0; i < text.size(); i += 8)
            state = round(state, word_at(text, i));
        state *= 0xBF58476D1CE4E5B9ULL;
        return state ^ (state >> 32);
    }

    // Sixteen ASCII bytes that hash alike: the word `first` (ASCII), then the word that
    // undoes its round, when that is ASCII too.
    static std::optional<std::string> colliding_key(std::uint64_t first) {
        const std::uint64_t second = round(16 * kMultiplier, first);
        if ((second & kNotAscii) != 0)
            return std::nullopt;
        return bytes_of(first) + bytes_of(second);
    }

    static std::string bytes_of(std::uint64_t word) {
        std::string bytes(8, '\0');
        for (std::size_t i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(word >> (8 * i));
        return bytes;
    }

    static constexpr std::uint64_t kNotAscii = 0x8080808080808080ULL;

private:
    static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

    static std::uint64_t round(std::uint64_t state, std::uint64_t word) {
        const std::uint64_t mixed = (state ^ word) * kMultiplier;
        return mixed ^ (mixed >> 29);
    }

    static std::uint64_t word_at(std::string_view text, std::size_t at) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < 8 && at + i < text.size(); ++i)
            word |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
        return word;
    }
};

// A distinct ASCII word for each `n` below 2^56: seven bits of `n` per byte.
std::uint64_t ascii_word(std::uint64_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i)
        word |= ((n >> (7 * i)) & 0x7F) << (8 * i);
    return word;
}

const std::vector<std::string>& colliding_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (std::uint64_t n = 0; out.size() < kMostEntries; ++n) {
            if (auto key = UnkeyedHash::colliding_key(ascii_word(n)))
                out.push_back(std::move(*key));
        }
        return out;
    }();
    return keys;
}

// Keys of the same shape: sixteen ASCII bytes, the first eight made as above.
const std::vector<std::string>& random_keys() {
    static const std::vector<std::string> keys = [] {
        std::mt19937_64 random(20240611);
        std::vector<std::string> out;
        for (std::uint64_t n = 0; out.size() < kMostEntries; ++n)
            out.push_back(UnkeyedHash::bytes_of(ascii_word(n)) +
                          UnkeyedHash::bytes_of(random() & ~UnkeyedHash::kNotAscii));
        return out;
    }();
    return keys;
}

struct KeysCase {
    const char* name;
    bool keys_are_poses; // else tokens
};

class ChatPoseTableKeys : public testing::TestWithParam<KeysCase> {
protected:
    // Decodes a table whose tokens or poses are the first `count` of `keys`, checks that each
    // is found, and returns how many slots the inserts into that map looked at.
    std::uint64_t insert_probes(const std::vector<std::string>& keys, std::size_t count) const {
        ChatPoseTableBuilder builder;
        for (std::size_t i = 0; i < count; ++i) {
            if (GetParam().keys_are_poses)
                builder.poses.push_back({keys[i], "You wave.", "waves."});
            else
                builder.tokens.emplace_back(keys[i], "Wave");
        }
        auto table = ChatPoseTable::read(platform::ByteBuffer::copy_of(builder.build()));
        EXPECT_TRUE(table);
        if (!table)
            return 0;
        std::size_t found = 0;
        for (std::size_t i = 0; i < count; ++i)
            found += GetParam().keys_are_poses ? table->chat_emote_hash.contains(keys[i])
                                               : table->chat_pose_hash.contains(keys[i]);
        EXPECT_EQ(found, count);
        return GetParam().keys_are_poses
                   ? ChatTextMapAccess::hash_map_of(table->chat_emote_hash)->insert_probes()
                   : ChatTextMapAccess::hash_map_of(table->chat_pose_hash)->insert_probes();
    }
};

// The smaller table comes first, so that a map whose cost grows with the square of its
// colliding keys fails there at once rather than spending minutes on the largest.
TEST_P(ChatPoseTableKeys, ThatCollideUnderAnUnkeyedHashCostNoMoreThanRandomOnes) {
    const auto& colliding = colliding_keys();
    const auto& random = random_keys();
    ASSERT_EQ(colliding.size(), kMostEntries);
    const std::uint64_t shared_hash = UnkeyedHash::hash(colliding.front());
    for (const std::string& key : colliding)
        ASSERT_EQ(UnkeyedHash::hash(key), shared_hash) << "the keys do not collide";

    for (const std::size_t count : {std::size_t{4095}, kMostEntries}) {
        const std::uint64_t colliding_probes = insert_probes(colliding, count);
        const std::uint64_t random_probes = insert_probes(random, count);
        // Every insert looks at one slot at least; random keys in a map at most half full
        // look at about 1.5 on average.
        EXPECT_GE(random_probes, count);
        EXPECT_LE(random_probes, 4 * count);
        ASSERT_LE(colliding_probes, 10 * random_probes) << count << " keys";
    }
}

INSTANTIATE_TEST_SUITE_P(EitherMap, ChatPoseTableKeys,
                         testing::Values(KeysCase{"tokens", false}, KeysCase{"poses", true}),
                         test_support::CaseName{});

} // namespace
} // namespace quellmar::dat
