// SPDX-License-Identifier: MIT
#include "listing/span_placement.hpp"

#include "listing/span_merge.hpp"
#include "quellmar/dat/span_bisection.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quellmar::content {

namespace {

using dat::SpanBisection;

constexpr std::size_t kKept = kListedCopiesPerArchive;
constexpr std::uint64_t kNotFound = std::numeric_limits<std::uint64_t>::max();
// The bytes that one entry of a piece costs while it is made, about: gathered (twice over),
// placed, and its id's lookup.
constexpr std::size_t kBytesPerPieceEntry = 96;
// The ends of the bisections are read in blocks that also take in the subtrees that lie this
// close to one another.
constexpr std::uint64_t kGapEntries = 256;

} // namespace

SpanPlacement::SpanPlacement(const dat::QraReader& reader, const dat::NamespaceSpan& span,
                             const ListingFilter& filter, std::size_t budget_bytes)
    : reader_(&reader), span_(span), end_id_(std::uint64_t{filter.last_id} + 1),
      cursor_(filter.first_id),
      // At least the entries held of one id, and more, so that a piece takes in a few ids.
      piece_entries_(std::max(budget_bytes / 2 / kBytesPerPieceEntry, 2 * kKept)),
      whole_(std::uint64_t{span.entry_count} * sizeof(std::uint32_t) <= budget_bytes / 2),
      top_levels_(0) {
    // As many of the bisection's first levels as half the budget holds.
    while (top_levels_ < 32 &&
           ((std::uint64_t{1} << (top_levels_ + 1)) - 1) * sizeof(std::uint32_t) <=
               budget_bytes / 2)
        ++top_levels_;
    done_ = cursor_ >= end_id_;
}

template <typename Visit> dat::DatResult<void> SpanPlacement::for_each_id(Visit&& visit) {
    if (!whole_)
        return blocks_.for_each_id(*reader_, span_, visit);
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (!visit(static_cast<std::uint32_t>(span_.start_index + i), ids_[i]))
            break;
    return {};
}

dat::DatResult<void> SpanPlacement::read_ids() {
    if (whole_) {
        ids_.reserve(span_.entry_count);
        return blocks_.for_each_id(*reader_, span_, [&](std::uint32_t, std::uint32_t id) {
            ids_.push_back(id);
            return true;
        });
    }
    // The nodes of the first levels in order of their offsets, which is the order in which
    // one pass over the span meets them: each node's left subtree, the node, its right one.
    struct Frame {
        std::uint64_t lo;
        std::uint64_t hi;
        std::size_t node;
        unsigned level;
    };
    top_.assign((std::size_t{1} << top_levels_) - 1, 0);
    std::array<Frame, 34> stack{};
    std::size_t depth = 0;
    const auto descend = [&](std::uint64_t lo, std::uint64_t hi, std::size_t node, unsigned level) {
        for (; level < top_levels_ && lo < hi; ++level) {
            stack[depth++] = {lo, hi, node, level};
            hi = lo + (hi - 1 - lo) / 2;
            node = 2 * node + 1;
        }
    };
    const auto probe = [](const Frame& frame) { return frame.lo + (frame.hi - 1 - frame.lo) / 2; };
    descend(0, span_.entry_count, 0, 0);
    return blocks_.for_each_id(*reader_, span_, [&](std::uint32_t position, std::uint32_t id) {
        const std::uint64_t offset = position - span_.start_index;
        if (depth > 0 && offset == probe(stack[depth - 1])) {
            const Frame frame = stack[--depth];
            top_[frame.node] = id;
            descend(offset + 1, frame.hi, 2 * frame.node + 2, frame.level + 1);
        }
        return depth > 0;
    });
}

dat::DatResult<void> SpanPlacement::next(std::vector<PlacedEntry>& piece) {
    piece.clear();
    if (done_)
        return {};
    const auto fail = [&](dat::DatResult<void> read) {
        done_ = true;
        gathered_.clear();
        return read;
    };
    if (!ids_read_) {
        ids_read_ = true;
        if (auto read = read_ids(); !read)
            return fail(std::move(read));
    }
    if (auto read = gather(); !read)
        return fail(std::move(read));
    if (gathered_.empty()) {
        done_ = true;
        cursor_ = end_id_;
        return {};
    }
    std::vector<std::uint64_t> found;
    if (auto read = look_up(found); !read)
        return fail(std::move(read));
    place(found, piece);
    gathered_.clear();
    cursor_ = bound_;
    done_ = cursor_ >= end_id_;
    return {};
}

// The entries of the ids from cursor_ on, as many ids as fit a piece, in one pass over the span.
// An id's entries come in order of position, so that the first kKept gathered are its first.
dat::DatResult<void> SpanPlacement::gather() {
    gathered_.clear();
    gathered_.reserve(2 * piece_entries_);
    bound_ = end_id_;
    auto read = for_each_id([&](std::uint32_t position, std::uint32_t id) {
        if (id >= cursor_ && id < bound_) {
            gathered_.push_back({id, position, 0});
            if (gathered_.size() == 2 * piece_entries_)
                compact();
        }
        return true;
    });
    if (!read)
        return read;
    compact();
    return {};
}

// Puts what was gathered in order, keeps the first kKept entries of each id and counts the
// others on the last one kept, then lets go of the highest ids until a piece holds the rest.
void SpanPlacement::compact() {
    std::sort(gathered_.begin(), gathered_.end(), [](const Gathered& a, const Gathered& b) {
        return a.id != b.id ? a.id < b.id : a.position < b.position;
    });
    std::size_t kept = 0;
    for (std::size_t first = 0; first < gathered_.size();) {
        std::size_t end = first + 1;
        while (end < gathered_.size() && gathered_[end].id == gathered_[first].id)
            ++end;
        const std::size_t keep = std::min(end - first, kKept);
        std::uint64_t left_out = end - first - keep;
        for (std::size_t i = first; i < end; ++i)
            left_out += gathered_[i].left_out;
        for (std::size_t i = 0; i < keep; ++i)
            gathered_[kept + i] = {gathered_[first + i].id, gathered_[first + i].position, 0};
        gathered_[kept + keep - 1].left_out = static_cast<std::uint32_t>(left_out);
        kept += keep;
        first = end;
    }
    gathered_.resize(kept);
    while (gathered_.size() > piece_entries_) {
        const std::uint32_t highest = gathered_.back().id;
        while (!gathered_.empty() && gathered_.back().id == highest)
            gathered_.pop_back();
        bound_ = highest;
    }
}

// Where the lookup of each id gathered ends, by id in order: the offset into the span of the
// entry that it returns, or kNotFound. The bisection walks the first levels in top_ (or
// everything in ids_), then the rest of each walk in the subtree it reached, read from the
// index in order of offset.
dat::DatResult<void> SpanPlacement::look_up(std::vector<std::uint64_t>& found) {
    struct Pending {
        SpanBisection walk;
        std::uint64_t lo; // the subtree that the walk has reached: [lo, hi)
        std::uint64_t hi;
        std::size_t key;
        std::uint32_t id;
    };
    std::vector<Pending> pending;
    for (std::size_t first = 0; first < gathered_.size();) {
        const std::uint32_t id = gathered_[first].id;
        while (first < gathered_.size() && gathered_[first].id == id)
            ++first;
        const std::size_t key = found.size();
        found.push_back(kNotFound);
        if (whole_) {
            if (const std::optional<std::size_t> at = bisection_lookup(ids_, id))
                found[key] = *at;
            continue;
        }
        SpanBisection walk(span_.entry_count);
        std::uint64_t lo = 0;
        std::uint64_t hi = span_.entry_count;
        std::size_t node = 0;
        for (unsigned level = 0; level < top_levels_ && !walk.done(); ++level) {
            const std::uint64_t mid = walk.probe();
            const SpanBisection::Probe probed = SpanBisection::compare(top_[node], id);
            if (walk.step(probed) == SpanBisection::found) {
                found[key] = mid;
                break;
            }
            if (probed == SpanBisection::Probe::below) {
                lo = mid + 1;
                node = 2 * node + 2;
            } else {
                hi = mid;
                node = 2 * node + 1;
            }
        }
        if (found[key] == kNotFound && !walk.done())
            pending.push_back({walk, lo, hi, key, id});
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.lo < b.lo; });
    std::vector<std::uint32_t> block;
    std::uint64_t block_lo = 0;
    std::uint64_t block_hi = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& walk = pending[i];
        if (walk.lo < block_lo || walk.hi > block_hi) {
            // A block from here that takes in the next subtrees that lie close by.
            std::uint64_t end = walk.hi;
            for (std::size_t j = i + 1;
                 j < pending.size() && pending[j].lo <= end + kGapEntries &&
                 std::max(end, pending[j].hi) - walk.lo <= SpanIdReader::kBlockEntries;
                 ++j)
                end = std::max(end, pending[j].hi);
            block.clear();
            const dat::NamespaceSpan part{span_.namespace_,
                                          static_cast<std::uint32_t>(span_.start_index + walk.lo),
                                          static_cast<std::uint32_t>(end - walk.lo)};
            auto read = blocks_.for_each_id(*reader_, part, [&](std::uint32_t, std::uint32_t id) {
                block.push_back(id);
                return true;
            });
            if (!read)
                return read;
            block_lo = walk.lo;
            block_hi = end;
        }
        while (!walk.walk.done()) {
            const std::uint64_t mid = walk.walk.probe();
            if (walk.walk.step(SpanBisection::compare(block[mid - block_lo], walk.id)) ==
                SpanBisection::found) {
                found[walk.key] = mid;
                break;
            }
        }
    }
    return {};
}

// The piece: each id's entries gathered with their states, and the one that the lookup returns
// when it was only counted.
void SpanPlacement::place(const std::vector<std::uint64_t>& found,
                          std::vector<PlacedEntry>& piece) const {
    piece.reserve(gathered_.size() + gathered_.size() / kKept + 1);
    std::size_t key = 0;
    for (std::size_t first = 0; first < gathered_.size(); ++key) {
        const std::uint32_t id = gathered_[first].id;
        std::size_t end = first;
        while (end < gathered_.size() && gathered_[end].id == id)
            ++end;
        const bool reached = found[key] != kNotFound;
        const auto hit = static_cast<std::uint32_t>(span_.start_index + found[key]);
        const CopyState others =
            reached ? CopyState::unreachable_duplicate : CopyState::unreachable;
        std::uint32_t left_out = gathered_[end - 1].left_out;
        bool to_insert = reached && left_out > 0 &&
                         std::none_of(gathered_.begin() + static_cast<std::ptrdiff_t>(first),
                                      gathered_.begin() + static_cast<std::ptrdiff_t>(end),
                                      [&](const Gathered& entry) { return entry.position == hit; });
        if (to_insert)
            --left_out;
        for (std::size_t i = first; i < end; ++i) {
            const std::uint32_t position = gathered_[i].position;
            if (to_insert && hit < position) {
                piece.push_back({id, hit, CopyState::shadowed});
                to_insert = false;
            }
            piece.push_back(
                {id, position, reached && position == hit ? CopyState::shadowed : others});
        }
        if (to_insert)
            piece.push_back({id, hit, CopyState::shadowed});
        piece.back().left_out = left_out;
        first = end;
    }
}

} // namespace quellmar::content
