// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

namespace quellmar::dat {

// How one id of a span follows the one before it. Lookups bisect a span, so its ids must
// ascend: after a lower id the span is out of order and a lookup may miss ids in it; after an
// equal one only one of the two copies is reachable.
enum class IdStep { ascends, repeats, descends };

[[nodiscard]] constexpr IdStep id_step(std::uint32_t previous, std::uint32_t id) noexcept {
    if (id > previous)
        return IdStep::ascends;
    return id == previous ? IdStep::repeats : IdStep::descends;
}

// Follows a span's ids in index order and keeps where the span first goes out of order.
class SpanOrder {
public:
    // Takes the next id, at index position `position`; true when it is the first id that
    // descends.
    bool first_descent_at(std::uint32_t position, std::uint32_t id) noexcept {
        const bool first = seen_ && !descent_ && id_step(last_, id) == IdStep::descends;
        if (first)
            descent_ = position;
        last_ = id;
        seen_ = true;
        return first;
    }

    // The index position of the first id lower than the one before it; none while the span
    // ascends.
    [[nodiscard]] std::optional<std::uint32_t> first_descent() const noexcept { return descent_; }

private:
    std::uint32_t last_ = 0;
    bool seen_ = false;
    std::optional<std::uint32_t> descent_;
};

} // namespace quellmar::dat
