// SPDX-License-Identifier: MIT
#include "quellmar/dat/copy_precedence.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quellmar::dat {
namespace {

// Checks which of several copies of a resource wins and what role that leaves to each of them. A
// case lists the copies' fallback marks in source order; the test offers them one by one to a
// CopyPrecedence until it reports that the choice is final. The roles are then worked out by
// copy_role from the winner, also for copies that were never offered.
struct PrecedenceCase {
    const char* name;
    std::vector<bool> fallback;  // the copies' marks in source order
    std::size_t winner;          // the copy that wins
    std::size_t copies_offered;  // offering stops once the choice is final
    std::vector<CopyRole> roles; // of every copy
};

class Precedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, FirstUnmarkedCopyWinsElseFirstFallbackCopy) {
    const PrecedenceCase& c = GetParam();
    CopyPrecedence precedence;
    std::size_t offered = 0;
    for (std::size_t i = 0; i < c.fallback.size(); ++i) {
        ++offered;
        // A true result means that no later copy can change the winner. An unmarked copy gives it;
        // a fallback does not, since an unmarked one may still follow.
        if (precedence.offer(i, c.fallback[i]))
            break;
    }
    EXPECT_EQ(offered, c.copies_offered);
    ASSERT_EQ(precedence.winner(), c.winner);
    EXPECT_EQ(precedence.winner_is_fallback(), c.fallback[c.winner]);
    std::vector<CopyRole> roles;
    // This starts again from the first copy, because the offering loop may have stopped early and
    // a role depends on the final winner.
    for (std::size_t i = 0; i < c.fallback.size(); ++i)
        roles.push_back(copy_role(i, c.fallback[i], c.winner, c.fallback[c.winner]));
    EXPECT_EQ(roles, c.roles);
}

using enum CopyRole;
// With marks {true, true, false, false}, copies 0 and 1 leave the choice open and copy 2 settles
// it, so three are offered and copy 3 is shadowed. A losing fallback is unused when an unmarked
// copy wins, but shadowed when another fallback does.
INSTANTIATE_TEST_SUITE_P(Cases, Precedence,
                         testing::Values(PrecedenceCase{"single_unmarked", {false}, 0, 1, {winner}},
                                         PrecedenceCase{"single_fallback", {true}, 0, 1, {winner}},
                                         PrecedenceCase{"first_unmarked_shadows_the_rest",
                                                        {false, false, true},
                                                        0,
                                                        1,
                                                        {winner, shadowed, unused_fallback}},
                                         PrecedenceCase{
                                             "fallback_before_unmarked_goes_unused",
                                             {true, true, false, false},
                                             2,
                                             3,
                                             {unused_fallback, unused_fallback, winner, shadowed}},
                                         PrecedenceCase{"only_fallbacks_first_wins_later_shadowed",
                                                        {true, true, true},
                                                        0,
                                                        3,
                                                        {winner, shadowed, shadowed}}),
                         test_support::CaseName());

TEST(PrecedenceStart, NothingOfferedHasNoWinner) {
    EXPECT_FALSE(CopyPrecedence().winner());
}

} // namespace
} // namespace quellmar::dat
