// SPDX-License-Identifier: MIT
#include "quellmar/dat/span_order.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace quellmar::dat {
namespace {

struct OrderCase {
    const char* name;
    std::vector<std::uint32_t> ids; // at index positions 10, 11, …
    std::optional<std::uint32_t> first_descent;
};

class SpanOrderCases : public testing::TestWithParam<OrderCase> {};

// The first descent is told once, at its position; a repeat alone leaves the span in order
// (the checker reports repeats itself), and the first id is compared with nothing.
TEST_P(SpanOrderCases, TellsTheFirstDescentOnce) {
    SpanOrder order;
    std::vector<std::uint32_t> told;
    for (std::size_t i = 0; i < GetParam().ids.size(); ++i)
        if (order.first_descent_at(static_cast<std::uint32_t>(10 + i), GetParam().ids[i]))
            told.push_back(static_cast<std::uint32_t>(10 + i));
    EXPECT_EQ(order.first_descent(), GetParam().first_descent);
    if (GetParam().first_descent)
        EXPECT_EQ(told, std::vector<std::uint32_t>{*GetParam().first_descent});
    else
        EXPECT_TRUE(told.empty());
}

INSTANTIATE_TEST_SUITE_P(Spans, SpanOrderCases,
                         testing::Values(OrderCase{"Empty", {}, std::nullopt},
                                         OrderCase{"FirstIdZero", {0, 1, 2}, std::nullopt},
                                         OrderCase{"Ascending", {5, 9, 0xFFFFFFFF}, std::nullopt},
                                         OrderCase{"RepeatOnly", {4, 4, 7}, std::nullopt},
                                         OrderCase{"DescentAtTheEnd", {1, 2, 3, 0}, 13},
                                         OrderCase{"TwoDescents", {9, 3, 8, 1}, 11}),
                         test_support::CaseName());

TEST(IdStep, ComparesWithTheIdBefore) {
    EXPECT_EQ(id_step(1, 2), IdStep::ascends);
    EXPECT_EQ(id_step(2, 2), IdStep::repeats);
    EXPECT_EQ(id_step(2, 1), IdStep::descends);
}

} // namespace
} // namespace quellmar::dat
