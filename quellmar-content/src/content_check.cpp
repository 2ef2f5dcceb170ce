/*
 * Checks a set of archives on several threads and hands the results over one archive at a time, in
 * a fixed order. The paths are first expanded into candidates, which are opened in parallel and
 * sorted; each opened archive is then cut into tasks over ranges of entries. Workers take tasks
 * from a shared counter and fill their own part of the archive's slot, while the calling thread
 * waits for the slots in turn, joins their parts and calls back. Memory running out in a worker is
 * kept as a flag and turned into an error at the end of the phase.
 */
#include "quellmar/content/content_check.hpp"

#include "descriptor_exhaustion.hpp"
#include "quellmar/content/archive_path.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace quellmar::content {

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;

// How long the hand-over waits for an archive before it reports progress and waits again.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// An archive to check and what opening it gave.
struct Candidate {
    fs::path path;
    std::size_t group = 0; // the index of the path that named it
    std::optional<dat::QraReader> reader{};
    std::optional<dat::DatError> failure{};

    // Zero for an archive that failed to open, which is what puts it behind the others in
    // check_order.
    std::size_t namespaces() const { return reader ? reader->namespace_spans().size() : 0; }
};

// Starts up to `count` threads running `body`; fewer when the system refuses more (the caller
// then does the work itself).
template <typename Body>
void start_threads(std::vector<std::jthread>& threads, std::size_t count, const Body& body) {
    for (std::size_t j = 0; j < count; ++j) {
        // std::jthread throws std::system_error when no thread can be started. The threads already
        // running are kept; a failed allocation is not caught here and reaches the caller.
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            return;
        }
    }
}

// Runs `work(i)` for every i below `count` on up to `jobs` threads, the calling one included,
// each taking the next i.
void for_each_in_parallel(std::size_t count, unsigned jobs,
                          const std::function<void(std::size_t)>& work) {
    // fetch_add hands each index to exactly one thread, so `work` needs no lock as long as
    // different indexes touch different data. An exception leaving `work` on a helper thread would
    // end the process, so `work` has to catch its own.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    };
    // Declared after the counter and the worker that the threads refer to, so the helpers are
    // joined before those go away, and the function returns only when all work is done.
    std::vector<std::jthread> helpers;
    // The calling thread counts as one job: 4 jobs and 10 items start 3 helpers. With no items
    // nothing is subtracted, as the unsigned result would wrap around. jobs must be at least 1 for
    // the same reason.
    start_threads(helpers, std::min<std::size_t>(jobs, count) - (count > 0 ? 1 : 0), worker);
    worker();
}

// The archives that each path names, in the order of the paths.
[[nodiscard]] tl::expected<std::vector<Candidate>, ErrorChain>
list_candidates(std::span<const fs::path> paths) {
    std::vector<Candidate> candidates;
    for (std::size_t group = 0; group < paths.size(); ++group) {
        const fs::path& path = paths[group];
        if (platform::is_directory(path)) {
            // A directory without archives adds nothing and is no error, whereas a single path
            // that leads to no existing archive fails the whole listing.
            for (fs::path& archive : qra_archives_in_dir(path))
                candidates.push_back({.path = std::move(archive), .group = group});
            continue;
        }
        fs::path archive = qra_archive_path(path);
        if (!platform::exists(archive))
            return tl::unexpected(ErrorChain::msg(fmt::format(
                "Could not resolve an QRA archive from {}.", platform::display_path(path))));
        candidates.push_back({.path = std::move(archive), .group = group});
    }
    return candidates;
}

// Checking order: the paths in order; inside each, mount order, failed archives last.
std::vector<std::size_t> check_order(const std::vector<Candidate>& candidates) {
    // Sorts indexes and leaves the candidates in place, so the result maps a position in the
    // checking order to a candidate.
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Within a group, archives with 3, 0 and 5 namespaces come out as 5, 3, 0. Equal counts go by
    // file name, and full ties keep the listing order because the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Candidate& x = candidates[a];
        const Candidate& y = candidates[b];
        if (x.group != y.group)
            return x.group < y.group;
        if (x.namespaces() != y.namespaces())
            return x.namespaces() > y.namespaces();
        return x.path.filename().native() < y.path.filename().native();
    });
    return order;
}

bool ran_out_of_file_descriptors(const dat::DatError& error) {
    // The kind is tested first, so path_failure is read only for an error of that kind.
    return error.kind() == dat::DatErrorKind::PathError &&
           error.path_failure().source.is_out_of_file_descriptors();
}

// One archive's results as the workers fill them in: one part per task.
struct Slot {
    // Each task writes only the element of its own part, so workers share the vectors without a
    // lock. The hand-over reads them once tasks_left is zero.
    std::vector<std::vector<dat::ArchiveFinding>> findings;
    std::vector<dat::ArchiveCheckTotals> totals;
    std::atomic<std::size_t> tasks_left{0};
};

// A half-open range of entries, first up to but not including end. slot is a position in the
// checking order, not an index into the candidates.
struct Task {
    std::size_t slot = 0;
    std::size_t part = 0;
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

} // namespace

namespace {

[[nodiscard]] ErrorChain ran_out_of_memory() {
    return platform::out_of_memory_error("failed to check the archives");
}

// Both callbacks run on the calling thread; on_archive must be set, on_progress may be empty. When
// memory runs out during the check, the error comes only after every archive was handed over, so
// on_archive may already have received incomplete results.
[[nodiscard]] tl::expected<ContentCheckSummary, ErrorChain>
check_all(std::span<const fs::path> paths, const ContentCheckOptions& options,
          const std::function<void(CheckedArchive&&)>& on_archive,
          const std::function<void(const ContentCheckProgress&)>& on_progress) {
    // Set by a worker that ran out of memory: the run then fails once every archive is done.
    std::atomic<bool> out_of_memory{false};
    // Both options are raised to at least 1: zero jobs would wrap the helper count, and zero
    // entries per task would keep the splitting loop from advancing.
    const unsigned jobs = std::max(options.jobs, 1U);
    const std::uint32_t per_task = std::max(options.entries_per_task, std::uint32_t{1});
    auto listed = list_candidates(paths);
    if (!listed)
        return tl::unexpected(std::move(listed.error()));
    std::vector<Candidate>& candidates = *listed;

    for_each_in_parallel(candidates.size(), jobs, [&](std::size_t i) {
        try {
            auto reader = dat::QraReader::open(candidates[i].path);
            if (reader)
                candidates[i].reader.emplace(std::move(*reader));
            else
                candidates[i].failure.emplace(std::move(reader.error()));
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    // An archive that could not be opened for want of memory says nothing about the archive.
    if (out_of_memory || std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) {
            return c.failure && c.failure->is_out_of_memory();
        }))
        return tl::unexpected(ran_out_of_memory());
    // Running out of file descriptors concerns the run and not the one archive, so it fails the
    // whole check instead of becoming a finding.
    for (const Candidate& candidate : candidates)
        if (candidate.failure && ran_out_of_file_descriptors(*candidate.failure)) {
            const fs::path& path = paths[candidate.group];
            const auto in_group = static_cast<std::size_t>(
                std::count_if(candidates.begin(), candidates.end(),
                              [&](const Candidate& c) { return c.group == candidate.group; }));
            return tl::unexpected(descriptor_exhaustion_error(
                platform::display_path(path), in_group, candidate.failure->path_failure().source));
        }

    const std::vector<std::size_t> order = check_order(candidates);
    // A Slot holds an atomic and cannot be moved, so the vector gets its final size at once.
    std::vector<Slot> slots(order.size());
    std::vector<Task> tasks;
    for (std::size_t s = 0; s < order.size(); ++s) {
        const Candidate& candidate = candidates[order[s]];
        if (!candidate.reader)
            continue;
        const std::uint32_t entries = candidate.reader->header().entry_count;
        std::size_t parts = 0;
        // With 10 entries and 4 per task the ranges are 0 to 4, 4 to 8 and 8 to 10. Taking the
        // minimum with what remains also keeps first from overflowing near the top of its type.
        for (std::uint32_t first = 0; first < entries; first += std::min(per_task, entries - first))
            tasks.push_back({s, parts++, first, first + std::min(per_task, entries - first)});
        slots[s].findings.resize(parts);
        slots[s].totals.resize(parts);
        slots[s].tasks_left.store(parts);
    }

    std::mutex mutex;
    std::condition_variable archive_done;
    std::atomic<std::size_t> next_task{0};
    std::atomic<std::size_t> archives_done{0};
    std::atomic<std::uint64_t> bytes_read{0};
    // Archives that failed to open or have no entries get no task that could count them as done,
    // so they are counted here.
    for (const Slot& slot : slots)
        if (slot.tasks_left.load() == 0)
            ++archives_done;
    // A worker that runs out of memory still marks its tasks done, so that the hand-over
    // never waits for them.
    const auto worker = [&] {
        std::optional<dat::ArchiveChecker> checker;
        try {
            checker.emplace(options.read_payloads);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        for (std::size_t t = next_task.fetch_add(1); t < tasks.size(); t = next_task.fetch_add(1)) {
            const Task& task = tasks[t];
            Slot& slot = slots[task.slot];
            auto& found = slot.findings[task.part];
            // Starting an archive, ask for the next one's file, so that on a cold cache its
            // reads overlap this one's check instead of following it.
            if (task.part == 0)
                if (const std::size_t ahead = task.slot + 1; ahead < order.size())
                    if (const auto& reader = candidates[order[ahead]].reader)
                        reader->read_ahead_file();
            try {
                if (checker)
                    slot.totals[task.part] =
                        checker->check_entries(*candidates[order[task.slot]].reader, task.first,
                                               task.end, [&found](dat::ArchiveFinding&& finding) {
                                                   found.push_back(std::move(finding));
                                               });
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
            bytes_read += slot.totals[task.part].bytes_read;
            // fetch_sub returns the earlier value, so 1 means this was the archive's last task.
            // After that the hand-over may reset the reader, so all use of it comes before.
            // Notifying under the lock keeps the wake-up from falling between the waiter's test
            // and its sleep.
            if (slot.tasks_left.fetch_sub(1) == 1) {
                const std::lock_guard lock(mutex);
                ++archives_done;
                archive_done.notify_all();
            }
        }
    };
    std::vector<std::jthread> workers;
    // The calling thread is not counted among the jobs here, since it does the hand-over. If no
    // thread starts, it runs all the tasks itself first.
    start_threads(workers, std::min<std::size_t>(jobs, tasks.size()), worker);
    if (workers.empty())
        worker();

    ContentCheckSummary summary;
    for (std::size_t s = 0; s < slots.size(); ++s) {
        Slot& slot = slots[s];
        while (true) {
            {
                std::unique_lock lock(mutex);
                if (archive_done.wait_for(lock, kProgressInterval,
                                          [&] { return slot.tasks_left.load() == 0; }))
                    break;
            }
            if (on_progress)
                on_progress({archives_done.load(), slots.size(), bytes_read.load()});
        }
        Candidate& candidate = candidates[order[s]];
        CheckedArchive checked{.path = platform::display_path(candidate.path),
                               .opened = candidate.reader.has_value()};
        if (candidate.failure)
            checked.findings.push_back(
                {.severity = dat::FindingSeverity::error, .text = candidate.failure->text()});
        // Parts are joined in the order of their entry ranges, whichever worker finished first.
        for (auto& part : slot.findings)
            for (dat::ArchiveFinding& finding : part)
                checked.findings.push_back(std::move(finding));
        for (const dat::ArchiveCheckTotals& part : slot.totals)
            checked.totals += part;
        if (candidate.failure)
            ++checked.totals.errors;
        // Frees the findings and the reader as soon as the archive is finished, so they do not
        // pile up over a long run.
        slot.findings = {};
        candidate.reader.reset();
        ++summary.archives;
        summary.failed_to_open += checked.opened ? 0 : 1;
        summary.totals += checked.totals;
        on_archive(std::move(checked));
    }
    if (on_progress)
        on_progress({archives_done.load(), slots.size(), bytes_read.load()});
    if (out_of_memory)
        return tl::unexpected(ran_out_of_memory());
    return summary;
}

} // namespace

// Workers catch their own failed allocations; this wrapper turns those on the calling thread into
// the same error.
tl::expected<ContentCheckSummary, ErrorChain>
check_content(std::span<const fs::path> paths, const ContentCheckOptions& options,
              const std::function<void(CheckedArchive&&)>& on_archive,
              const std::function<void(const ContentCheckProgress&)>& on_progress) {
    return platform::out_of_memory_as_error(
        [&] { return check_all(paths, options, on_archive, on_progress); }, ran_out_of_memory);
}

} // namespace quellmar::content
