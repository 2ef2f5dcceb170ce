// SPDX-License-Identifier: MIT
#pragma once

#include "listing/span_ids.hpp"
#include "quellmar/content/listing_observer.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace quellmar::content {

// An entry of a span out of order, placed among the others by id, with what the archive's
// lookup makes of it.
struct PlacedEntry {
    std::uint32_t id;
    std::uint32_t position;
    CopyState state;
    // Entries of the same id that follow this one and were counted instead of placed (see
    // SpanPlacement): as ArchiveCopy::left_out.
    std::uint32_t left_out = 0;
};

// What the check of a span that could not be read found besides. A span out of order is placed
// by the merge (SpanPlacement).
struct SpanDefects {
    // Why the span could not be read: its order is not known.
    std::optional<dat::DatError> failure{};
};

// One span that holds entries, with what its order check found. A namespace can have tens of
// thousands of spans, each checked ahead of its merge: the rare findings are kept apart.
struct CheckedSpan {
    std::size_t archive = 0;
    const dat::NamespaceSpan* span = nullptr;
    // The index position of the first id lower than the one before it; none when the span
    // ascends or could not be read.
    std::optional<std::uint32_t> descent{};
    std::unique_ptr<SpanDefects> defects{};
    // The span fits the window that the merge reads it through, in one read: it is checked
    // there instead, and `descent` and `defects` say nothing.
    bool in_window = false;
    // Memory ran out before the defects could be kept: the check failed for want of memory.
    bool out_of_memory = false;

    // Why the span could not be read, or null.
    [[nodiscard]] const dat::DatError* failure() const;
};

// The entries of a span out of order whose ids, in index order, are `ids`, inside the filter's
// ids, by id and then position, each with its state: the one that the lookup of its id returns
// is reachable, any other is an unreachable duplicate when that lookup finds another entry of
// its id, and unreachable when it finds none. Throws std::bad_alloc.
[[nodiscard]] std::vector<PlacedEntry> place_entries(std::span<const std::uint32_t> ids,
                                                     std::uint32_t start_index,
                                                     const ListingFilter& filter);

// Checks the order of the spans of a listing's namespaces ahead of their merge, all but those
// that fit their windows: each check reads a whole span, and they are independent, so a few worker
// threads check the spans of the namespace about to be merged and of the one after it while the
// calling thread merges. The calling thread checks whatever no worker has started when it needs it,
// so without workers (none could be started) it checks every span itself, in mount order, and gets
// the same answer. Each thread reads through a buffer of its own; a check that runs out of memory
// is a failure of that span, which the caller turns into the listing's; nothing is thrown on
// a worker.
class SpanOrderChecks {
public:
    // `namespaces` in order, as the listing merges them. The archives must outlive the checks.
    SpanOrderChecks(std::span<const MountedArchive> archives,
                    std::vector<dat::ResourceNamespace> namespaces);
    SpanOrderChecks(const SpanOrderChecks&) = delete;
    SpanOrderChecks& operator=(const SpanOrderChecks&) = delete;
    // Stops the workers once their current checks are done.
    ~SpanOrderChecks();

    // The spans of `ns` that hold entries, in mount order, each checked. Each namespace is
    // taken once, in order.
    [[nodiscard]] std::vector<CheckedSpan> take(const dat::ResourceNamespace& ns);
    // Lets the workers check the namespace after `ns`, once the merge of `ns` has read its
    // windows: the windows' first reads then do not compete with the checks', which through a
    // descriptor pool (content of more archives than may stay open) reopen files.
    void check_after(const dat::ResourceNamespace& ns);

private:
    // At most this many workers besides the calling thread, and never more than the CPUs: on
    // L (3,000 archives) two ran as fast as four, and each costs about half a MiB.
    static constexpr unsigned kMaxWorkers = 2;

    struct Queue {
        std::vector<CheckedSpan> spans;
        std::size_t claimed = 0; // spans that some thread has started
        std::size_t done = 0;
    };

    // Makes the namespaces up to `last` known to the workers.
    void publish_through(std::size_t last);
    // The next span to check that no thread has started, of the namespaces published and not
    // taken, and the index of its namespace; null when there is none. Under the lock.
    CheckedSpan* claim(std::size_t& queue);
    static CheckedSpan* claim_in(Queue& queue);
    void work();
    void check(SpanIdReader& ids, CheckedSpan& checked) const;

    std::span<const MountedArchive> archives_;
    std::vector<dat::ResourceNamespace> namespaces_;
    SpanIdReader ids_; // the calling thread's

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable span_done_;
    std::vector<Queue> queues_; // by namespace
    std::size_t published_ = 0; // namespaces that the workers may check
    std::size_t taken_ = 0;     // namespaces handed to the merge
    bool stopping_ = false;
    std::vector<std::jthread> workers_; // last: they stop before the rest goes
};

} // namespace quellmar::content
