// SPDX-License-Identifier: MIT
#include "utf8_characters.hpp"

#include <algorithm>
#include <cstddef>

namespace quellmar::cli {
namespace {

// Cuts text into characters by reading the length of each from its lead byte alone; continuation
// bytes are not checked, which is why the input must be valid.
std::size_t encoded_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    return 4;
}

} // namespace

std::vector<std::string_view> utf8_characters(std::string_view text) {
    std::vector<std::string_view> characters;
    while (!text.empty()) {
        // The cap keeps a sequence cut off at the end within the text.
        const std::size_t length =
            std::min(encoded_length(static_cast<unsigned char>(text.front())), text.size());
        characters.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return characters;
}

} // namespace quellmar::cli
