// SPDX-License-Identifier: MIT
#include "similar_name.hpp"

#include "utf8_characters.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace quellmar::cli {
namespace {

// Jaro similarity, from 0 for nothing in common to 1 for equal, counted over the pieces
// utf8_characters returns rather than over bytes.
double jaro_similarity(std::string_view left_text, std::string_view right_text) {
    const std::vector<std::string_view> left = utf8_characters(left_text);
    const std::vector<std::string_view> right = utf8_characters(right_text);
    if (left.empty() && right.empty()) {
        return 1.0;
    }
    if (left.empty() || right.empty()) {
        return 0.0;
    }
    const std::size_t half = std::max(left.size(), right.size()) / 2;
    // Unsigned arithmetic: for single-character names half is 0, and subtracting 1 would wrap
    // around. Length 6 gives a window of 2.
    const std::size_t window = half == 0 ? 0 : half - 1;
    std::vector<bool> left_matched(left.size(), false);
    std::vector<bool> right_matched(right.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::size_t first = i > window ? i - window : 0;
        const std::size_t end = std::min(right.size(), i + window + 1);
        for (std::size_t j = first; j < end; ++j) {
            // Each right character can be matched once, so "aa" against "a" counts one match.
            if (!right_matched[j] && left[i] == right[j]) {
                left_matched[i] = true;
                right_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) {
        return 0.0;
    }
    std::size_t out_of_order = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!left_matched[i]) {
            continue;
        }
        // Both sides have equally many matched characters, so this stops before the end of right.
        while (!right_matched[j]) {
            ++j;
        }
        if (left[i] != right[j]) {
            ++out_of_order;
        }
        ++j;
    }
    const auto m = static_cast<double>(matches);
    // A swap puts two characters out of order. "hlep" and "help" have 4 matches and 1
    // transposition: (1 + 1 + 0.75) / 3, about 0.92.
    const auto transpositions = static_cast<double>(out_of_order / 2);
    return (m / static_cast<double>(left.size()) + m / static_cast<double>(right.size()) +
            (m - transpositions) / m) /
           3.0;
}

} // namespace

std::optional<std::string_view> most_similar_name(std::string_view typed,
                                                  std::span<const std::string_view> candidates) {
    std::optional<std::string_view> best;
    double best_similarity = 0.7;
    for (std::string_view candidate : candidates) {
        const double similarity = jaro_similarity(typed, candidate);
        // Exactly 0.7 is not enough, and on a tie the later candidate wins. The result views the
        // candidate's text, which must outlive it.
        if (similarity > 0.7 && similarity >= best_similarity) {
            best = candidate;
            best_similarity = similarity;
        }
    }
    return best;
}

} // namespace quellmar::cli
