// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/span_bisection.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace quellmar::content {

// The index position that a bisection of the span [start, start + count) for an id meets
// first when the entries of that id lie at [first, last] and the span is sorted: the copy
// that the archive's lookup returns.
inline std::uint32_t bisection_hit(std::uint32_t start, std::uint32_t count, std::uint32_t first,
                                   std::uint32_t last) {
    using dat::SpanBisection;
    for (SpanBisection walk(count); !walk.done();) {
        const std::uint64_t mid = start + walk.probe();
        const SpanBisection::Probe probed = mid < first  ? SpanBisection::Probe::below
                                            : mid > last ? SpanBisection::Probe::above
                                                         : SpanBisection::Probe::match;
        if (walk.step(probed) == SpanBisection::found)
            return static_cast<std::uint32_t>(mid);
    }
    return first;
}

// Where the archive's lookup of `id` ends in a span whose ids, in index order, are `ids`: the
// same bisection step by step, so that it agrees with the lookup on a span out of order too.
// The offset into `ids` of the entry found, or none.
inline std::optional<std::size_t> bisection_lookup(std::span<const std::uint32_t> ids,
                                                   std::uint32_t id) {
    using dat::SpanBisection;
    for (SpanBisection walk(ids.size()); !walk.done();) {
        const auto mid = static_cast<std::size_t>(walk.probe());
        if (walk.step(SpanBisection::compare(ids[mid], id)) == SpanBisection::found)
            return mid;
    }
    return std::nullopt;
}

} // namespace quellmar::content
