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

// A tournament of losers over k sorted streams: the smallest current key in log2(k)
// comparisons per step. Keys are unique across streams; an exhausted stream holds kDone.
class LoserTree {
public:
    static constexpr std::uint64_t kDone = std::numeric_limits<std::uint64_t>::max();

    explicit LoserTree(std::vector<std::uint64_t> keys)
        : keys_(std::move(keys)), nodes_(std::max<std::size_t>(keys_.size(), 1)) {
        if (!keys_.empty())
            nodes_[0] = build(1);
    }

    // The stream with the smallest key, and that key.
    std::size_t top() const { return nodes_[0]; }
    std::uint64_t top_key() const { return keys_.empty() ? kDone : keys_[nodes_[0]]; }

    // The top stream moved on to `key`.
    void replace_top(std::uint64_t key) {
        std::size_t winner = nodes_[0];
        keys_[winner] = key;
        for (std::size_t node = (winner + keys_.size()) / 2; node >= 1; node /= 2)
            if (keys_[nodes_[node]] < keys_[winner])
                std::swap(nodes_[node], winner);
        nodes_[0] = winner;
    }

private:
    std::size_t build(std::size_t node) {
        if (node >= keys_.size())
            return node - keys_.size();
        const std::size_t left = build(2 * node);
        const std::size_t right = build(2 * node + 1);
        if (keys_[left] <= keys_[right]) {
            nodes_[node] = right;
            return left;
        }
        nodes_[node] = left;
        return right;
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> nodes_; // [0]: the winner; [1, k): the loser of each match
};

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
