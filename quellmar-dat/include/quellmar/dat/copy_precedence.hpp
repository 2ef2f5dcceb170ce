// SPDX-License-Identifier: MIT
#pragma once

// Which copy of a file layered content serves: for a program that resolves copies the way the
// client does.

#include <cstddef>
#include <optional>

namespace quellmar::dat {

// The precedence rule of layered content, in one place (defined here so that a listing of
// millions of copies inlines it): of the copies of a file, offered in
// source order, the first unmarked copy wins; a copy marked as a fallback wins only when no
// source holds an unmarked one, and then the first fallback copy wins. The layered resolver
// and every listing of where a file comes from choose through this class, so that they can
// never disagree.
class CopyPrecedence {
public:
    // Offers the next copy in source order (`copy` numbers it for the caller). True when the
    // choice is final: no later copy can win, so the caller may stop offering.
    bool offer(std::size_t copy, bool fallback) {
        if (!fallback) {
            winner_ = copy;
            winner_is_fallback_ = false;
            return true;
        }
        if (!winner_) {
            winner_ = copy;
            winner_is_fallback_ = true;
        }
        return false;
    }

    // The winning copy among those offered so far.
    std::optional<std::size_t> winner() const { return winner_; }
    bool winner_is_fallback() const { return winner_is_fallback_; }

private:
    std::optional<std::size_t> winner_;
    bool winner_is_fallback_ = false;
};

// What became of a copy once the winner is known.
enum class CopyRole {
    winner,          // the copy that lookups serve
    shadowed,        // a later copy of the same standing as the winner
    unused_fallback, // a fallback copy, unused because an unmarked copy exists
};

// The role of a copy of the given mark, given the winner chosen by CopyPrecedence.
[[nodiscard]] inline CopyRole copy_role(std::size_t copy, bool fallback, std::size_t winner,
                                        bool winner_is_fallback) {
    if (copy == winner)
        return CopyRole::winner;
    if (fallback && !winner_is_fallback)
        return CopyRole::unused_fallback;
    return CopyRole::shadowed;
}

} // namespace quellmar::dat
