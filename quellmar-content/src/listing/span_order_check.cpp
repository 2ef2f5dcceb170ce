// SPDX-License-Identifier: MIT
#include "listing/span_order_check.hpp"

#include "listing/span_merge.hpp"
#include "listing/span_window.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/dat/span_order.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace quellmar::content {

namespace {

// The span of `ns` in the archive, if it holds entries.
const dat::NamespaceSpan* span_with_entries(const MountedArchive& archive,
                                            const dat::ResourceNamespace& ns) {
    // The bisection needs the reader's spans sorted by namespace. The pointer returned leads into
    // the reader's list, so it is good only while that list stays in place.
    const auto& spans = archive.reader->namespace_spans();
    const auto found =
        std::lower_bound(spans.begin(), spans.end(), ns,
                         [](const dat::NamespaceSpan& span, const dat::ResourceNamespace& wanted) {
                             return span.namespace_ < wanted;
                         });
    return found != spans.end() && found->namespace_ == ns && found->entry_count > 0 ? &*found
                                                                                     : nullptr;
}

} // namespace

std::vector<PlacedEntry> place_entries(std::span<const std::uint32_t> ids,
                                       std::uint32_t start_index, const ListingFilter& filter) {
    std::vector<PlacedEntry> placed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint32_t id = ids[i];
        // Both ends of the filter are inclusive.
        if (id < filter.first_id || id > filter.last_id)
            continue;
        // Looks through all the ids, including those outside the filter, because they steer the
        // bisection too. With ids 5, 3, 9 the lookup of 5 probes 3, goes right, meets 9 and ends
        // with nothing: that entry is unreachable, though it is there.
        const std::optional<std::size_t> found = bisection_lookup(ids, id);
        const CopyState state = lookup_state(found == i, found.has_value());
        placed.push_back({id, static_cast<std::uint32_t>(start_index + i), state});
    }
    // Entries were added in index order, so a stable sort by id alone leaves equal ids in order of
    // position.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const PlacedEntry& a, const PlacedEntry& b) { return a.id < b.id; });
    return placed;
}

SpanOrderChecks::SpanOrderChecks(std::span<const MountedArchive> archives,
                                 std::vector<dat::ResourceNamespace> namespaces)
    : archives_(archives), namespaces_(std::move(namespaces)), queues_(namespaces_.size()) {
    std::size_t to_check = 0;
    // Once one span of a namespace exceeds the window, all its spans are counted, even those that
    // fit. The sum only sets the number of workers, so an estimate that is too high does no harm.
    for (const dat::ResourceNamespace& ns : namespaces_) {
        std::size_t spans = 0;
        std::size_t longest = 0;
        for (const MountedArchive& archive : archives_)
            if (const dat::NamespaceSpan* span = span_with_entries(archive, ns)) {
                ++spans;
                longest = std::max<std::size_t>(longest, span->entry_count);
            }
        // Content whose spans all fit their windows, as when spans are small, needs no worker.
        if (longest > window_entries(spans))
            to_check += spans;
    }
    // One span is checked where it is needed; so is every span on a single CPU.
    const std::size_t workers = std::min<std::size_t>(
        {kMaxWorkers, platform::usable_cpus() - 1, to_check - (to_check > 0)});
    // Nothing is published yet, so the workers start by waiting. With 8 usable CPUs and 2 spans to
    // check, the count is the least of 2, 7 and 1; with nothing to check it is 0.
    platform::start_threads(workers_, workers, [this] { work(); });
}

SpanOrderChecks::~SpanOrderChecks() {
    {
        // Set under the lock, so that a worker cannot miss it between testing its condition and
        // going to sleep.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    // Destroying the threads joins them, while the mutex and the queues they use still exist.
    workers_.clear();
}

std::vector<CheckedSpan> SpanOrderChecks::take(const dat::ResourceNamespace& ns) {
    const auto k = static_cast<std::size_t>(
        std::lower_bound(namespaces_.begin(), namespaces_.end(), ns) - namespaces_.begin());
    if (k == namespaces_.size() || namespaces_[k] != ns)
        return {};
    // Does nothing if check_after has already published this namespace; the first one is published
    // here.
    publish_through(k);
    std::unique_lock lock(mutex_);
    Queue& queue = queues_[k];
    while (CheckedSpan* checked = claim_in(queue)) {
        // The check reads the index, so it runs without the lock. The claimed span belongs to this
        // thread alone until done is raised.
        lock.unlock();
        check(ids_, *checked);
        lock.lock();
        ++queue.done;
    }
    // Nothing is left to claim here, but workers may still be checking spans they claimed earlier,
    // through pointers into this vector. It must not be moved out before they finish.
    span_done_.wait(lock, [&] { return queue.done == queue.spans.size(); });
    // Still under the lock: from here on claim() starts behind this queue and does not look at the
    // spans moved out.
    taken_ = k + 1;
    return std::move(queue.spans);
}

void SpanOrderChecks::check_after(const dat::ResourceNamespace& ns) {
    const auto k = static_cast<std::size_t>(
        std::lower_bound(namespaces_.begin(), namespaces_.end(), ns) - namespaces_.begin());
    publish_through(k + 1);
}

// Takes in `last` itself and stops at the end of the list, so check_after may pass an index past
// the last namespace.
void SpanOrderChecks::publish_through(std::size_t last) {
    // Only this thread writes published_, so it reads it without the lock; it writes it under
    // the lock that the workers' wait reads it under, and only then wakes them, so that no
    // worker sleeps through a namespace.
    for (std::size_t next = published_; next <= last && next < namespaces_.size(); ++next) {
        const dat::ResourceNamespace& ns = namespaces_[next];
        // The spans are counted first because the window's size depends on how many share the
        // namespace.
        std::size_t count = 0;
        for (const MountedArchive& archive : archives_)
            count += span_with_entries(archive, ns) != nullptr;
        const std::size_t window = window_entries(count);
        std::vector<CheckedSpan> spans;
        spans.reserve(count);
        std::size_t in_window = 0;
        for (std::size_t i = 0; i < archives_.size(); ++i)
            if (const dat::NamespaceSpan* span = span_with_entries(archives_[i], ns)) {
                spans.push_back(
                    {.archive = i, .span = span, .in_window = span->entry_count <= window});
                in_window += spans.back().in_window;
            }
        {
            const std::lock_guard lock(mutex_);
            queues_[next].spans = std::move(spans);
            // Spans that fit the window are never claimed, so they count as done from the start:
            // of three spans with two in the window, done starts at 2 and one check completes the
            // queue.
            queues_[next].done = in_window;
            published_ = next + 1;
        }
        work_ready_.notify_all();
    }
}

// Starts at the oldest namespace not yet taken, so that the one the merge needs first is checked
// before the one after it.
CheckedSpan* SpanOrderChecks::claim(std::size_t& queue) {
    for (queue = taken_; queue < published_; ++queue)
        if (CheckedSpan* checked = claim_in(queues_[queue]))
            return checked;
    return nullptr;
}

// Steps over spans that fit the window, then hands out the next one and counts it as claimed, so
// no two threads get the same span. Called under the lock.
CheckedSpan* SpanOrderChecks::claim_in(Queue& queue) {
    while (queue.claimed < queue.spans.size() && queue.spans[queue.claimed].in_window)
        ++queue.claimed;
    return queue.claimed < queue.spans.size() ? &queue.spans[queue.claimed++] : nullptr;
}

void SpanOrderChecks::work() {
    SpanIdReader ids;
    std::unique_lock lock(mutex_);
    while (true) {
        std::size_t queue = 0;
        CheckedSpan* checked = nullptr;
        // The condition itself claims the span, so that waking and claiming are one step under the
        // lock. A stop is tested first and leaves checked null, which ends the worker even if
        // spans remain unclaimed.
        work_ready_.wait(lock, [&] { return stopping_ || (checked = claim(queue)) != nullptr; });
        if (checked == nullptr)
            return;
        lock.unlock();
        check(ids, *checked);
        lock.lock();
        // Only the check that completes a queue wakes take(), which counts its own checks before
        // it waits.
        if (Queue& q = queues_[queue]; ++q.done == q.spans.size())
            span_done_.notify_all();
    }
}

void SpanOrderChecks::check(SpanIdReader& ids, CheckedSpan& checked) const {
    const dat::QraReader& reader = *archives_[checked.archive].reader;
    try {
        // A buffer that cannot be had comes back as an error value, like a failed read; the catch
        // below is for allocations that throw.
        auto descent = ids.first_descent(reader, *checked.span);
        if (!descent) {
            checked.defects = std::make_unique<SpanDefects>();
            checked.defects->failure.emplace(std::move(descent.error()));
            return;
        }
        // A span out of order is placed as the merge goes (SpanPlacement).
        checked.descent = *descent;
    } catch (const std::bad_alloc&) {
        // The defects, or a read error's text, could not be had: memory ran out all the same.
        checked.out_of_memory = true;
    }
}

const dat::DatError* CheckedSpan::failure() const {
    // Made once, and without memory from the heap: it is needed when there is none.
    static const dat::DatError out_of_memory_error(platform::IoError::out_of_memory());
    if (out_of_memory)
        return &out_of_memory_error;
    // The error lies in an allocation of its own, so the pointer survives a move of the
    // CheckedSpan for as long as the defects are kept.
    return defects && defects->failure ? &*defects->failure : nullptr;
}

} // namespace quellmar::content
