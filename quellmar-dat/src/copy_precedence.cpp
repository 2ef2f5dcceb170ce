/*
 * Picks the winner among copies offered one by one: the last that is not a fallback or, failing
 * that, the first fallback.
 */
#include "quellmar/dat/copy_precedence.hpp"

namespace quellmar::dat {

bool CopyPrecedence::offer(std::size_t copy, bool fallback) {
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

CopyRole copy_role(std::size_t copy, bool fallback, std::size_t winner, bool winner_is_fallback) {
    if (copy == winner)
        return CopyRole::winner;
    // A fallback that lost to another fallback counts as shadowed.
    if (fallback && !winner_is_fallback)
        return CopyRole::unused_fallback;
    return CopyRole::shadowed;
}

} // namespace quellmar::dat
