// SPDX-License-Identifier: MIT
#include "quellmar/content/merged_listing.hpp"

#include "listing/listing_pipe.hpp"
#include "listing/merged_listing_or_throw.hpp"
#include "listing/span_merge.hpp"
#include "listing/span_order_check.hpp"
#include "listing/span_placement.hpp"
#include "listing/span_window.hpp"
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/dat/span_order.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace quellmar::content {

namespace {

// The order of every span that the listing merges, checked ahead of the merge (see
// SpanOrderChecks) from the first namespace merged on.
class SpanIds {
public:
    // The namespaces that the listing merges, in order.
    explicit SpanIds(std::span<const dat::ResourceNamespace> namespaces)
        : namespaces_(namespaces) {}

    // The spans of `ns` that hold entries, in mount order, each with what its check found.
    std::vector<CheckedSpan> checked(std::span<const MountedArchive> archives,
                                     const dat::ResourceNamespace& ns) {
        if (!checks_)
            checks_.emplace(archives, std::vector<dat::ResourceNamespace>(namespaces_.begin(),
                                                                          namespaces_.end()));
        return checks_->take(ns);
    }
    // Lets the checks go on to the namespace after `ns`.
    void check_after(const dat::ResourceNamespace& ns) {
        if (checks_)
            checks_->check_after(ns);
    }

private:
    std::span<const dat::ResourceNamespace> namespaces_;
    std::optional<SpanOrderChecks> checks_;
};

// One archive's span of the namespace being merged, as a stream of ascending ids: a window
// of its index, or for a span out of order its placed entries, each read from the index as
// its turn comes.
struct SpanStream {
    std::size_t archive;
    SpanWindow window;
    bool out_of_order = false;
    // The placed entries at hand: all of them for a span that its window holds, else a piece.
    std::vector<PlacedEntry> placed{};
    std::size_t next_placed = 0;
    // For a span out of order longer than its window: the pieces to come.
    std::unique_ptr<SpanPlacement> placement{};
    // A placed entry could not be read: it and those after it are left out.
    bool unreadable = false;

    // Whether every placed entry is at hand or has been.
    [[nodiscard]] bool placed_whole() const { return !placement || placement->done(); }
    [[nodiscard]] bool finished() const {
        return out_of_order ? next_placed == placed.size() && placed_whole()
                            : window.size() == 0 && window.read_whole();
    }
    [[nodiscard]] std::uint32_t head_id() const {
        return out_of_order ? placed[next_placed].id : window.id(window.head());
    }
};

// Where a span lies in its archive's index.
struct SpanPlace {
    std::uint32_t start_index = 0;
    std::uint32_t entry_count = 0;
};

// The memory of each of `placements` spans out of order placed in pieces: a crafted span of
// millions of entries then costs what a short one does, and is read a few times over instead.
std::size_t placement_bytes(const PlacementBudget& budget, std::size_t placements) {
    return std::max(budget.namespace_bytes / std::max<std::size_t>(placements, 1),
                    budget.least_bytes);
}

// The index positions that the lookup of an id may return from a run of its entries that
// begins at `first` in a sorted span, in order, while the run's end is not known: the walk
// takes every probe at or after `first` for one past the run, and returns the last of these
// that the run reaches (bisection_hit).
class HitCandidates {
public:
    HitCandidates(std::uint32_t start, std::uint32_t count, std::uint32_t first) {
        using dat::SpanBisection;
        for (SpanBisection walk(count); !walk.done();) {
            const std::uint64_t mid = start + walk.probe();
            if (mid < first) {
                static_cast<void>(walk.step(SpanBisection::Probe::below));
            } else {
                candidates_[size_++] = static_cast<std::uint32_t>(mid);
                static_cast<void>(walk.step(SpanBisection::Probe::above));
            }
        }
        std::reverse(candidates_.begin(), candidates_.begin() + size_);
    }

    // Whether `position`, of the run's entries met in order, is a candidate.
    bool met(std::uint32_t position) {
        while (next_ < size_ && candidates_[next_] < position)
            ++next_;
        return next_ < size_ && candidates_[next_] == position;
    }

private:
    std::array<std::uint32_t, 34> candidates_{};
    std::size_t size_ = 0;
    std::size_t next_ = 0;
};

// The merge goes by batches of ids. Each batch ends below the last id that some window holds
// of a span not read whole, and below the end of the piece at hand of a span out of order not
// placed whole, so that every entry of the batch's ids is in memory, in the windows and pieces. Its
// entries are counted by id, then decoded straight into their place in id order, each stream's run
// read in order and the streams taken in mount order, which leaves the copies of one id in mount
// order, then in index order, ready to be emitted from where they lie. The work per entry is a few
// passes in order whatever the number of streams, instead of a tournament among them; the windows
// are refilled between batches.
class NamespaceMerge {
public:
    NamespaceMerge(std::span<const MountedArchive> archives, const dat::ResourceNamespace& ns,
                   const ListingFilter& filter, SpanIds& span_ids, ListingObserver& observer,
                   platform::ProgressCounters* progress, const PlacementBudget& placement)
        : archives_(archives), namespace_(ns), filter_(filter), span_ids_(span_ids),
          observer_(observer), progress_(progress), placement_(placement), spans_(archives.size()),
          out_of_order_(archives.size(), false) {}

    void run() {
        open_streams();
        merge();
        // What the merge did not list (ids outside the filter's, spans that could not be
        // read) is done all the same.
        count(entries_total_ - entries_counted_);
    }

private:
    static constexpr std::uint64_t kNoBound = std::uint64_t{1} << 32;

    void merge() {
        const std::uint64_t filter_end = std::uint64_t{filter_.last_id} + 1;
        while (!active_.empty()) {
            // The lowest id left, and the bound below which every stream's ids are in memory.
            std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
            std::uint64_t bound = kNoBound;
            for (const std::size_t index : active_) {
                const SpanStream& stream = *streams_[index];
                lowest = std::min(lowest, stream.head_id());
                if (stream.out_of_order) {
                    // The ids below a piece's end are all in it.
                    if (!stream.placed_whole())
                        bound = std::min(bound, stream.placement->placed_below());
                } else if (!stream.window.read_whole()) {
                    bound =
                        std::min<std::uint64_t>(bound, stream.window.id(stream.window.end() - 1));
                }
            }
            if (lowest >= filter_end)
                return;
            if (lowest == bound)
                emit_one_id(lowest);
            else
                emit_batch(lowest, std::min(bound, filter_end));
            refill_windows();
        }
    }

    // Emits the ids [lowest, end), whose entries all lie in the windows, in sub-batches of
    // about kBatchCopies copies. One pass counts each stream's run of those ids, and the copies
    // of each id or, when the ids span more than 16 bits, of each range of ids that share the
    // top 16 bits of their offset from `lowest`. Then each sub-batch decodes every copy
    // straight into its place, reading each stream's run in order, and emits the copies of
    // each key from where they lie; ids that shared a range are put in order by a stable sort.
    void emit_batch(std::uint32_t lowest, std::uint64_t end) {
        // Ids more than 16 bits apart share buckets, which then need sorting (and the copies
        // of a bucket are decoded at once, however many): the batch is cut to 16 bits whenever
        // that leaves it copies enough to be worth its passes over every stream.
        if (end - lowest > kBuckets) {
            const std::uint64_t narrow = lowest + kBuckets;
            if (count_runs(lowest, narrow, 0) >=
                std::max<std::uint64_t>(kMinNarrowCopies, active_.size() / 4))
                return emit_counted(lowest, narrow, 0);
        }
        const auto bits = static_cast<unsigned>(std::bit_width(end - 1 - lowest));
        const unsigned shift = bits > kBucketBits ? bits - kBucketBits : 0;
        count_runs(lowest, end, shift);
        emit_counted(lowest, end, shift);
    }

    // Counts each stream's entries of ids [lowest, end) into runs_, and into buckets_ the
    // copies of each range of ids, by their offset from `lowest` shifted right by `shift`.
    std::uint64_t count_runs(std::uint32_t lowest, std::uint64_t end, unsigned shift) {
        const auto bucket_of = [&](std::uint32_t id) { return (id - lowest) >> shift; };
        buckets_.assign(static_cast<std::size_t>(((end - 1 - lowest) >> shift) + 1), 0);
        std::uint64_t total = 0;
        for (const std::size_t index : active_) {
            SpanStream& stream = *streams_[index];
            std::uint32_t run = 0;
            if (stream.out_of_order) {
                for (std::size_t i = stream.next_placed;
                     i < stream.placed.size() && stream.placed[i].id < end; ++i, ++run)
                    ++buckets_[bucket_of(stream.placed[i].id)];
            } else {
                const SpanWindow& window = stream.window;
                for (std::size_t offset = window.head();
                     offset < window.end() && window.id(offset) < end; ++offset, ++run)
                    ++buckets_[bucket_of(window.id(offset))];
            }
            runs_[index] = run;
            total += run;
        }
        return total;
    }

    // Emits the copies that count_runs counted, in sub-batches of whole buckets.
    void emit_counted(std::uint32_t lowest, std::uint64_t end, unsigned shift) {
        const auto bucket_of = [&](std::uint32_t id) { return (id - lowest) >> shift; };
        for (std::size_t first = 0; first < buckets_.size();) {
            // Whole buckets, at least one, and at most kBatchCopies copies unless one bucket
            // holds more; each bucket's count becomes where its copies start.
            std::size_t last = first;
            std::uint32_t copies = 0;
            while (last < buckets_.size() &&
                   (last == first || copies + buckets_[last] <= kBatchCopies))
                copies += std::exchange(buckets_[last++], copies);
            const std::uint64_t sub_end =
                std::min<std::uint64_t>(end, lowest + (std::uint64_t{last} << shift));
            if (copies > 0)
                emit_sub_batch(copies, sub_end, shift > 0, [&](std::uint32_t id) -> std::uint32_t& {
                    return buckets_[bucket_of(id)];
                });
            first = last;
        }
    }

    // The copies of ids below `end`: `place(id)` is where the next copy of `id` goes.
    template <typename Place>
    void emit_sub_batch(std::uint32_t copies, std::uint64_t end, bool ids_share_places,
                        Place&& place) {
        if (batch_.capacity() < copies)
            batch_.reserve(std::max(copies, kBatchCopies));
        batch_.resize(copies);
        bool unread = false;
        std::uint64_t counted = 0; // entries of spans out of order counted, not placed
        for (const std::size_t index : active_) {
            SpanStream& stream = *streams_[index];
            std::uint32_t& run = runs_[index];
            if (stream.out_of_order) {
                for (std::uint32_t id; run > 0 && (id = stream.placed[stream.next_placed].id) < end;
                     --run) {
                    counted += stream.placed[stream.next_placed].left_out;
                    unread |= !placed_copy(stream, batch_[place(id)++]);
                }
                continue;
            }
            SpanWindow& window = stream.window;
            std::size_t offset = window.head();
            for (std::uint32_t id; run > 0 && (id = window.id(offset)) < end; ++offset, --run)
                batch_[place(id)++] = window_copy(stream, offset);
            window.consume(offset - window.head());
        }
        std::span<ArchiveCopy> batch(batch_);
        if (unread)
            batch = batch.first(static_cast<std::size_t>(
                std::remove_if(batch.begin(), batch.end(),
                               [](const ArchiveCopy& copy) { return copy.archive == kUnread; }) -
                batch.begin()));
        const auto by_id = [](const ArchiveCopy& a, const ArchiveCopy& b) {
            return a.entry.file_id < b.entry.file_id;
        };
        if (ids_share_places && !std::is_sorted(batch.begin(), batch.end(), by_id))
            std::stable_sort(batch.begin(), batch.end(), by_id);
        for (std::size_t first = 0; first < batch.size();) {
            std::size_t last = first + 1;
            while (last < batch.size() && batch[last].entry.file_id == batch[first].entry.file_id)
                ++last;
            emit(batch[first].entry.file_id, batch.subspan(first, last - first));
            first = last;
        }
        count(copies + counted);
    }

    // Emits one id when some window holds nothing else: its copies are gathered stream by
    // stream, each window refilled as often as that takes. Of each archive's copies, those
    // past kListedCopiesPerArchive are counted instead, but for the one its lookup returns.
    void emit_one_id(std::uint32_t id) {
        copies_.clear();
        std::uint64_t gathered = 0;
        for (const std::size_t index : active_) {
            SpanStream& stream = *streams_[index];
            const std::size_t run = copies_.size();
            std::uint64_t left_out = 0;
            if (stream.out_of_order) {
                gathered += gather_placed(index, id, left_out);
            } else {
                gathered += gather_window(index, id, left_out);
            }
            if (left_out > 0 && copies_.size() > run)
                copies_.back().left_out += static_cast<std::uint32_t>(left_out);
        }
        if (!copies_.empty())
            emit(id, copies_, true);
        count(gathered);
    }

    // The placed entries of `id` in the stream, into copies_; the entries counted instead into
    // `left_out`. The entries consumed.
    std::uint64_t gather_placed(std::size_t index, std::uint32_t id, std::uint64_t& left_out) {
        SpanStream& stream = *streams_[index];
        const std::size_t run = copies_.size();
        std::uint64_t consumed = 0;
        while (true) {
            for (; stream.next_placed < stream.placed.size() &&
                   stream.placed[stream.next_placed].id == id;) {
                const PlacedEntry& placed = stream.placed[stream.next_placed];
                consumed += 1 + std::uint64_t{placed.left_out};
                if (copies_.size() - run < kListedCopiesPerArchive ||
                    placed.state == CopyState::shadowed) {
                    if (!placed_copy(stream, copies_.emplace_back()))
                        copies_.pop_back();
                } else {
                    left_out += 1 + std::uint64_t{placed.left_out};
                    ++stream.next_placed;
                }
            }
            if (stream.next_placed < stream.placed.size() || stream.placed_whole())
                return consumed;
            refill_piece(index);
        }
    }

    // The window's entries of `id`, into copies_, refilling the window as often as that takes:
    // the first kListedCopiesPerArchive, and past them only those that the lookup may return,
    // one at a time; the others counted into `left_out`. Marks the copies kept. The entries
    // consumed.
    std::uint64_t gather_window(std::size_t index, std::uint32_t id, std::uint64_t& left_out) {
        SpanStream& stream = *streams_[index];
        SpanWindow& window = stream.window;
        const SpanPlace& span = spans_[stream.archive];
        const std::size_t run = copies_.size();
        std::uint64_t taken = 0;
        std::uint32_t first_position = 0;
        std::optional<HitCandidates> candidates;
        // Where in copies_ the copy of the last candidate met past the first ones lies.
        std::size_t candidate = kNoCopy;
        while (true) {
            std::size_t offset = window.head();
            for (; offset < window.end() && window.id(offset) == id; ++offset, ++taken) {
                const std::uint32_t position = window.position(offset);
                if (taken == 0)
                    first_position = position;
                if (taken < kListedCopiesPerArchive) {
                    copies_.push_back(window_copy(stream, offset));
                    continue;
                }
                if (!candidates)
                    candidates.emplace(span.start_index, span.entry_count, first_position);
                if (!candidates->met(position)) {
                    ++left_out;
                } else if (candidate == kNoCopy) {
                    candidate = copies_.size();
                    copies_.push_back(window_copy(stream, offset));
                } else {
                    copies_[candidate] = window_copy(stream, offset);
                    ++left_out;
                }
            }
            window.consume(offset - window.head());
            if (window.size() > 0 || window.read_whole())
                break;
            refill(index);
        }
        if (taken > 1)
            mark_run(std::span(copies_).subspan(run), span, first_position,
                     static_cast<std::uint32_t>(first_position + taken - 1));
        return taken;
    }

    void refill_windows() {
        for (const std::size_t index : active_) {
            SpanStream& stream = *streams_[index];
            if (stream.out_of_order) {
                if (stream.next_placed == stream.placed.size() && !stream.placed_whole())
                    refill_piece(index);
                continue;
            }
            if (stream.window.wants_refill() &&
                (stream.window.size() == 0 ||
                 stream.window.id(stream.window.end() - 1) <= filter_.last_id))
                refill(index);
        }
        std::erase_if(active_, [&](std::size_t index) {
            const SpanStream& stream = *streams_[index];
            return stream.finished() || stream.head_id() > filter_.last_id;
        });
    }

    void refill(std::size_t index) {
        SpanStream& stream = *streams_[index];
        if (auto read = stream.window.refill(); !read)
            index_read_failed(stream.archive, read.error());
    }

    // The next piece of a span out of order, once the one at hand is used up.
    void refill_piece(std::size_t index) { refill_piece(*streams_[index]); }
    void refill_piece(SpanStream& stream) {
        stream.next_placed = 0;
        if (auto placed = stream.placement->next(stream.placed); !placed)
            index_read_failed(stream.archive, placed.error());
    }

    ArchiveCopy window_copy(const SpanStream& stream, std::size_t offset) const {
        return {stream.archive, stream.window.position(offset),
                stream.window.records().entry(offset), CopyState::shadowed};
    }

    // The next copy of a span out of order, read from the index into `copy`. One that cannot
    // be read is told, and it and every copy after it in that span are left out: they are
    // marked kUnread, and false is returned.
    bool placed_copy(SpanStream& stream, ArchiveCopy& copy) {
        const PlacedEntry& placed = stream.placed[stream.next_placed++];
        copy.archive = kUnread;
        if (stream.unreadable)
            return false;
        std::array<std::uint8_t, dat::QraEntry::kSize> record{};
        if (auto read =
                archives_[stream.archive].reader->read_index_entries(placed.position, record);
            !read) {
            observer_.index_read_failed(stream.archive, namespace_, read.error());
            stream.unreadable = true;
            return false;
        }
        copy = {stream.archive, placed.position, dat::QraIndexRecords(record).entry(0),
                placed.state, placed.left_out};
        return true;
    }

    // Entries of this namespace that the listing is done with: their keys have been handed
    // over, which for a caller that compares data is most of the work.
    void count(std::uint64_t entries) {
        entries_counted_ += entries;
        if (progress_ != nullptr && entries > 0)
            progress_->add_units(entries);
    }

    void open_streams() {
        {
            // Done with before the windows take their memory.
            std::vector<CheckedSpan> checked = span_ids_.checked(archives_, namespace_);
            if (checked.empty())
                return;
            std::size_t placements = 0;
            for (const CheckedSpan& span : checked) {
                entries_total_ += span.span->entry_count;
                placements += span.descent.has_value();
            }
            placement_bytes_ = placement_bytes(placement_, placements);
            const std::size_t window = window_entries(checked.size());
            streams_.reserve(checked.size());
            for (CheckedSpan& span : checked) {
                spans_[span.archive] = {span.span->start_index, span.span->entry_count};
                if (span.in_window)
                    open_stream_in_window(span, window);
                else
                    open_stream(span, window);
            }
        }
        // The windows are read once every span's order is known.
        runs_.resize(streams_.size());
        for (std::size_t index = 0; index < streams_.size(); ++index) {
            SpanStream& stream = *streams_[index];
            if (!stream.out_of_order) {
                refill(index);
                skip_below_filter(index);
            }
            if (!stream.finished() && stream.head_id() <= filter_.last_id)
                active_.push_back(index);
        }
        span_ids_.check_after(namespace_);
    }

    // A span in order streams its index through a window; one out of order, its placed
    // entries. A span whose index cannot be read is told and left out.
    void open_stream(CheckedSpan& checked, std::size_t window) {
        const std::size_t archive = checked.archive;
        const dat::DatError* failure = checked.failure();
        if (failure && !checked.descent)
            return index_read_failed(archive, *failure);
        auto stream = std::make_unique<SpanStream>(
            SpanStream{archive, SpanWindow(*archives_[archive].reader, *checked.span, window)});
        if (checked.descent) {
            observer_.span_out_of_order(archive, namespace_, *checked.descent);
            if (failure)
                return index_read_failed(archive, *failure);
            stream->placement = std::make_unique<SpanPlacement>(
                *archives_[archive].reader, *checked.span, filter_, placement_bytes_);
            stream->out_of_order = true;
            out_of_order_[archive] = true;
            // Its first piece now, so that a read that fails is told with its span.
            refill_piece(*stream);
        }
        streams_.push_back(std::move(stream));
    }

    // A span that its window holds whole is checked there, from the read that merges it: no
    // second read of the span.
    void open_stream_in_window(const CheckedSpan& checked, std::size_t window) {
        const std::size_t archive = checked.archive;
        auto stream = std::make_unique<SpanStream>(
            SpanStream{archive, SpanWindow(*archives_[archive].reader, *checked.span, window)});
        if (auto read = stream->window.refill(); !read)
            return index_read_failed(archive, read.error());
        const SpanWindow& read = stream->window;
        dat::SpanOrder order;
        for (std::size_t offset = read.head();
             offset < read.end() && !order.first_descent_at(read.position(offset), read.id(offset));
             ++offset) {
        }
        if (const std::optional<std::uint32_t> descent = order.first_descent()) {
            observer_.span_out_of_order(archive, namespace_, *descent);
            std::vector<std::uint32_t> ids(read.size());
            for (std::size_t offset = read.head(); offset < read.end(); ++offset)
                ids[offset - read.head()] = read.id(offset);
            stream->placed = place_entries(ids, checked.span->start_index, filter_);
            stream->out_of_order = true;
            out_of_order_[archive] = true;
        }
        streams_.push_back(std::move(stream));
    }

    // Consumes the entries below the filter's first id.
    void skip_below_filter(std::size_t index) {
        SpanWindow& window = streams_[index]->window;
        while (true) {
            std::size_t offset = window.head();
            while (offset < window.end() && window.id(offset) < filter_.first_id)
                ++offset;
            window.consume(offset - window.head());
            if (window.size() > 0 || window.read_whole())
                return;
            refill(index);
        }
    }

    // Memory that could not be had says nothing about the index: it fails the listing instead
    // of leaving the span out, which would serve an older copy of its keys.
    void index_read_failed(std::size_t archive, const dat::DatError& error) {
        if (error.is_out_of_memory())
            throw std::bad_alloc();
        observer_.index_read_failed(archive, namespace_, error);
    }

    // Marks a run of one archive's copies of one id, from a span in order, whose entries lie
    // at the positions [first, last] (those listed among them): all but the one that its
    // lookup returns are unreachable duplicates. The copies of a span out of order were placed
    // with their states.
    void mark_run(std::span<ArchiveCopy> run, const SpanPlace& span, std::uint32_t first,
                  std::uint32_t last) const {
        const std::uint32_t hit = bisection_hit(span.start_index, span.entry_count, first, last);
        for (ArchiveCopy& copy : run)
            if (copy.index_position != hit)
                copy.state = CopyState::unreachable_duplicate;
    }

    // Keeps of a run of one archive's copies, marked, the first kListedCopiesPerArchive and
    // any that a lookup returns, at `to`, and counts the others on the last one kept. How
    // many are kept.
    static std::size_t keep_listed(std::span<ArchiveCopy> run, ArchiveCopy* to) {
        std::uint64_t left_out = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < run.size(); ++i) {
            left_out += run[i].left_out;
            if (i < kListedCopiesPerArchive || lookup_reaches(run[i].state)) {
                to[kept] = run[i];
                to[kept++].left_out = 0;
            } else {
                ++left_out;
            }
        }
        to[kept - 1].left_out = static_cast<std::uint32_t>(left_out);
        return kept;
    }

    // Hands the key over. `marked`: the runs of spans in order are marked, and no longer than
    // they are listed (emit_one_id); else each is whole and gets marked here.
    void emit(std::uint32_t id, std::span<ArchiveCopy> copies, bool marked = false) {
        std::size_t holding = copies.size();
        std::uint64_t left_out = copies.front().left_out;
        if (copies.size() > 1) {
            // Each run of one archive's copies: marked, cut to what is listed, moved up over
            // what an earlier run left out.
            holding = 0;
            left_out = 0;
            std::size_t kept = 0;
            for (std::size_t first = 0; first < copies.size();) {
                std::size_t last = first;
                while (last + 1 < copies.size() &&
                       copies[last + 1].archive == copies[first].archive)
                    ++last;
                ++holding;
                const std::span<ArchiveCopy> run = copies.subspan(first, last + 1 - first);
                if (!marked && last > first && !out_of_order_[copies[first].archive])
                    mark_run(run, spans_[copies[first].archive], copies[first].index_position,
                             copies[last].index_position);
                if (run.size() > kListedCopiesPerArchive) {
                    const std::size_t listed = keep_listed(run, &copies[kept]);
                    left_out += copies[kept + listed - 1].left_out;
                    kept += listed;
                } else {
                    left_out += copies[last].left_out;
                    if (kept != first)
                        std::copy(run.begin(), run.end(), &copies[kept]);
                    kept += run.size();
                }
                first = last + 1;
            }
            copies = copies.first(kept);
        }
        const auto winner = resolve_copy_states(copies);
        const ListedKey key{&namespace_, id, copies, winner.value_or(0), holding, left_out};
        if (winner)
            observer_.key(key);
        else
            observer_.unserved_key(key);
    }

    // A sub-batch's copies, decoded (about 700 KiB), unless one id, or one range of ids that
    // share a bucket, has more copies.
    static constexpr std::uint32_t kBatchCopies = 1 << 13;
    // Copies are placed by the top kBucketBits bits of their id's offset in the batch.
    static constexpr unsigned kBucketBits = 16;
    static constexpr std::uint64_t kBuckets = std::uint64_t{1} << kBucketBits;
    // A batch cut to 16 bits of ids that holds fewer copies than this, or than a quarter of
    // the streams, is not worth its passes over every stream: its ids are few and far apart.
    static constexpr std::uint64_t kMinNarrowCopies = 256;
    // A placed copy that could not be read.
    static constexpr std::size_t kUnread = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kNoCopy = std::numeric_limits<std::size_t>::max();

    std::span<const MountedArchive> archives_;
    const dat::ResourceNamespace& namespace_;
    const ListingFilter& filter_;
    SpanIds& span_ids_;
    ListingObserver& observer_;
    platform::ProgressCounters* progress_;
    const PlacementBudget& placement_;
    std::uint64_t entries_total_ = 0;
    std::uint64_t entries_counted_ = 0;
    std::vector<std::unique_ptr<SpanStream>> streams_;
    std::vector<std::size_t> active_;    // streams with entries left, in mount order
    std::vector<std::uint32_t> runs_;    // by stream: its entries in the current batch
    std::vector<std::uint32_t> buckets_; // copies by bucket of ids, then where they go
    std::vector<ArchiveCopy> batch_;     // a sub-batch's copies, in order
    std::vector<ArchiveCopy> copies_;
    std::vector<SpanPlace> spans_;    // by archive: where its span of this namespace lies
    std::vector<bool> out_of_order_;  // by archive
    std::size_t placement_bytes_ = 0; // for each span out of order placed in pieces
};

std::vector<dat::ResourceNamespace> namespaces_to_list(std::span<const MountedArchive> archives,
                                                       const ListingFilter& filter) {
    std::vector<dat::ResourceNamespace> namespaces;
    for (const MountedArchive& archive : archives)
        for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
            if (filter.namespaces.empty() ||
                std::find(filter.namespaces.begin(), filter.namespaces.end(), span.namespace_) !=
                    filter.namespaces.end())
                namespaces.push_back(span.namespace_);
    std::sort(namespaces.begin(), namespaces.end());
    namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
    return namespaces;
}

// The namespaces to list, in order, each span's entries counted into `progress`'s total.
std::vector<dat::ResourceNamespace> namespaces_counted(std::span<const MountedArchive> archives,
                                                       const ListingFilter& filter,
                                                       platform::ProgressCounters* progress) {
    std::vector<dat::ResourceNamespace> namespaces = namespaces_to_list(archives, filter);
    if (progress != nullptr)
        for (const MountedArchive& archive : archives)
            for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
                if (std::binary_search(namespaces.begin(), namespaces.end(), span.namespace_))
                    progress->add_units_total(span.entry_count);
    return namespaces;
}

void merge_namespaces(std::span<const MountedArchive> archives,
                      std::span<const dat::ResourceNamespace> namespaces,
                      const ListingFilter& filter, ListingObserver& observer,
                      platform::ProgressCounters* progress, const PlacementBudget& placement) {
    SpanIds span_ids(namespaces);
    for (const dat::ResourceNamespace& ns : namespaces)
        NamespaceMerge(archives, ns, filter, span_ids, observer, progress, placement).run();
}

} // namespace

void list_merged_or_throw(std::span<const MountedArchive> archives, const ListingFilter& filter,
                          ListingObserver& observer, platform::ProgressCounters* progress,
                          PlacementBudget placement) {
    // Made here, so that the namespaces that the keys point to outlive the merge's thread.
    const std::vector<dat::ResourceNamespace> namespaces =
        namespaces_counted(archives, filter, progress);
    if (!observer.overlaps_merge())
        return merge_namespaces(archives, namespaces, filter, observer, progress, placement);
    list_through_pipe(
        [&](ListingObserver& merged, platform::ProgressCounters* counted) {
            merge_namespaces(archives, namespaces, filter, merged, counted, placement);
        },
        observer, progress);
}

tl::expected<void, platform::ErrorChain> list_merged(std::span<const MountedArchive> archives,
                                                     const ListingFilter& filter,
                                                     ListingObserver& observer,
                                                     platform::ProgressCounters* progress) {
    return platform::reporting_out_of_memory(
        "failed to list the content", [&]() -> tl::expected<void, platform::ErrorChain> {
            list_merged_or_throw(archives, filter, observer, progress);
            return {};
        });
}

platform::ErrorChain index_read_error(const MountedArchive& archive,
                                      const dat::ResourceNamespace& namespace_,
                                      const dat::DatError& error) {
    return platform::ErrorChain::from_links(fmt::format("failed to read the index of {} in {}",
                                                        namespace_.as_str(),
                                                        platform::display_path(archive.path)),
                                            {error.text()});
}

} // namespace quellmar::content
