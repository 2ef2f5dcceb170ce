// SPDX-License-Identifier: MIT
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quellmar::dat {

// The secret key of the text hash.
struct TextHashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// This process's key, drawn at random on first use. Tables come from archives that users
// receive from others: with a key that no author of a table can know, no table can be made
// of texts that all land in the same slots, which would make every insert look at all the
// texts before it.
const TextHashKey& process_text_hash_key();

namespace text_hash_detail {

inline std::uint64_t load_le64(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

} // namespace text_hash_detail

// SipHash-1-3 of `text` under `key`: one round per eight bytes and three to finish, the
// variant made for hash tables. Without the key, texts that collide cannot be found faster
// than by trying texts at random.
inline std::uint64_t hash_text(std::string_view text, const TextHashKey& key) {
    text_hash_detail::SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                                     key.k0 ^ 0x6c7967656e657261ULL,
                                     key.k1 ^ 0x7465646279746573ULL};
    const char* bytes = text.data();
    std::size_t left = text.size();
    for (; left >= 8; bytes += 8, left -= 8)
        state.absorb(text_hash_detail::load_le64(bytes));
    char tail[8] = {};
    if (left > 0)
        std::memcpy(tail, bytes, left);
    state.absorb(text_hash_detail::load_le64(tail) | (std::uint64_t{text.size()} << 56));
    state.v2 ^= 0xFF;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

} // namespace quellmar::dat
