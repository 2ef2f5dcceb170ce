// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/content_check.hpp"

#include "mount/descriptor_budget.hpp"
#include "mount/descriptor_exhaustion.hpp"
#include "quellmar/content/archive_set.hpp"
#include "quellmar/platform/ordered_streams.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/parallel_for.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <new>
#include <optional>

namespace quellmar::toolkit {

using content::archive_file_name;
using content::descriptor_exhaustion_error;
using content::descriptor_pool_for;
using content::list_archives;
using content::mounts_before;
using content::no_archive_error;
using content::open_in_pool;
using content::pool_after_running_out;

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;

// Findings that a worker holds before it waits for them to be handed over.
constexpr std::size_t kFindingsHeld = 256;

// An archive to check and what opening it gave.
struct Candidate {
    std::string path;
    std::size_t group = 0; // the index of the path that named it
    std::optional<dat::QraReader> reader{};
    std::optional<dat::DatError> failure{};

    std::size_t namespaces() const { return reader ? reader->namespace_spans().size() : 0; }
    std::string_view name() const { return archive_file_name(path); }
};

constexpr std::string_view kChecking = "failed to check the archives";

[[nodiscard]] ErrorChain ran_out_of_memory() {
    return platform::out_of_memory_error(std::string(kChecking));
}

// The archives that each path names, in the order of the paths.
[[nodiscard]] tl::expected<std::vector<Candidate>, ErrorChain>
list_candidates(std::span<const fs::path> paths, const content::SkippedArchiveReport& on_skipped) {
    std::vector<Candidate> candidates;
    for (std::size_t group = 0; group < paths.size(); ++group) {
        auto listed = list_archives(paths[group], on_skipped);
        if (!listed)
            return tl::unexpected(std::move(listed.error()));
        if (listed->paths.empty())
            return tl::unexpected(no_archive_error(*listed));
        for (std::string& path : listed->paths)
            candidates.push_back({.path = std::move(path), .group = group});
    }
    return candidates;
}

// Checking order: the paths in order; inside each, mount order.
std::vector<std::size_t> check_order(const std::vector<Candidate>& candidates) {
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Candidate& x = candidates[a];
        const Candidate& y = candidates[b];
        if (x.group != y.group)
            return x.group < y.group;
        return mounts_before(x.namespaces(), x.name(), y.namespaces(), y.name());
    });
    return order;
}

bool out_of_descriptors(const Candidate& candidate) {
    return candidate.failure && candidate.failure->is_out_of_file_descriptors();
}

// Opens every candidate on up to `jobs` threads, as one of `pool`'s when there is one.
void open_each(std::vector<Candidate>& candidates, const std::shared_ptr<dat::DescriptorPool>& pool,
               unsigned jobs, std::atomic<bool>& out_of_memory) {
    const bool ran = platform::parallel_for(candidates.size(), jobs, [&](std::size_t i) {
        Candidate& candidate = candidates[i];
        // A second pass opens only what found no descriptor in the first.
        if (candidate.reader || (candidate.failure && !out_of_descriptors(candidate)))
            return;
        try {
            auto reader =
                pool ? open_in_pool(candidate.path, pool) : dat::QraReader::open(candidate.path);
            candidate.failure.reset();
            if (reader)
                candidate.reader.emplace(std::move(*reader));
            else
                candidate.failure.emplace(std::move(reader.error()));
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    if (!ran)
        out_of_memory = true;
}

// Opens every candidate; the failure that ends the check, if any. The archives keep their
// files open while they fit under the open-file limit, else they share a pool; one that
// runs out all the same puts those that opened into a pool and opens the rest again.
[[nodiscard]] tl::expected<void, ErrorChain> open_candidates(std::vector<Candidate>& candidates,
                                                             std::span<const fs::path> paths,
                                                             unsigned jobs) {
    std::atomic<bool> out_of_memory{false};
    std::shared_ptr<dat::DescriptorPool> pool;
    try {
        pool = descriptor_pool_for(candidates.size(), 0, std::nullopt);
        open_each(candidates, pool, jobs, out_of_memory);
        if (!pool && std::any_of(candidates.begin(), candidates.end(), out_of_descriptors)) {
            pool = pool_after_running_out(static_cast<std::size_t>(
                std::count_if(candidates.begin(), candidates.end(),
                              [](const Candidate& c) { return c.reader.has_value(); })));
            for (Candidate& candidate : candidates)
                if (candidate.reader && !candidate.reader->share_descriptors(pool, candidate.path))
                    out_of_memory = true;
            open_each(candidates, pool, jobs, out_of_memory);
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    // An archive that could not be opened for want of memory says nothing about the archive.
    if (out_of_memory || std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) {
            return c.failure && c.failure->is_out_of_memory();
        }))
        return tl::unexpected(ran_out_of_memory());
    for (const Candidate& candidate : candidates)
        if (out_of_descriptors(candidate)) {
            const auto in_group = static_cast<std::size_t>(
                std::count_if(candidates.begin(), candidates.end(),
                              [&](const Candidate& c) { return c.group == candidate.group; }));
            return tl::unexpected(descriptor_exhaustion_error(
                platform::display_path(paths[candidate.group]), in_group,
                candidate.failure->path_failure().source, candidates.size() - in_group));
        }
    return {};
}

// A range of one archive's entries, checked by one worker: its findings go through the
// hand-over's stream of the task's number.
struct Task {
    std::size_t slot = 0;
    std::size_t part = 0;
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    // Written by the worker before it finishes the task's stream, read once it has.
    dat::ArchiveCheckTotals totals{};
};

// The workers' findings, handed to the calling thread in task order. A worker holds at most
// kFindingsHeld findings of its task before it waits for the calling thread to take them,
// which it does for the earliest task not yet handed over.
using HandOver = platform::OrderedStreams<dat::ArchiveFinding>;

class ContentCheck {
public:
    ContentCheck(std::vector<Candidate>& candidates, const ContentCheckOptions& options,
                 const ContentCheckReport& report, platform::ProgressCounters& progress)
        : candidates_(candidates), order_(check_order(candidates)), options_(options),
          report_(report), progress_(progress) {
        const std::uint32_t per_task = std::max(options.entries_per_task, std::uint32_t{1});
        slot_tasks_.resize(order_.size());
        tasks_left_ = std::vector<std::atomic<std::size_t>>(order_.size());
        for (std::size_t s = 0; s < order_.size(); ++s) {
            const Candidate& candidate = candidates_[order_[s]];
            slot_tasks_[s] = tasks_.size();
            if (!candidate.reader) {
                progress_.add_units(1);
                continue;
            }
            const std::uint32_t entries = candidate.reader->header().entry_count;
            std::size_t parts = 0;
            for (std::uint32_t first = 0; first < entries;) {
                const std::uint32_t count = std::min(per_task, entries - first);
                tasks_.push_back(
                    {.slot = s, .part = parts++, .first = first, .end = first + count});
                first += count;
            }
            tasks_left_[s].store(parts);
            if (parts == 0)
                progress_.add_units(1);
        }
        slot_tasks_.push_back(tasks_.size());
        hand_over_.emplace(tasks_.size(), kFindingsHeld);
    }

    [[nodiscard]] tl::expected<ContentCheckSummary, ErrorChain> run() {
        std::vector<std::jthread> workers;
        const HandOver::StopOnExit stop_on_exit{*hand_over_};
        platform::start_threads(workers, std::min<std::size_t>(*options_.jobs, tasks_.size()),
                                [this] { work(); });
        // Set only when no worker runs, so that no worker ever reads it changing.
        if (workers.empty())
            inline_ = true;
        ContentCheckSummary summary;
        for (std::size_t s = 0; s < order_.size() && !out_of_memory_; ++s)
            hand_over_archive(s, summary);
        hand_over_->stop();
        workers.clear();
        if (out_of_memory_)
            return tl::unexpected(ran_out_of_memory());
        return summary;
    }

private:
    // A worker's loop: the next task not taken, until none is left.
    void work() {
        dat::ArchiveChecker checker(options_.read_payloads);
        for (std::size_t t = next_task_.fetch_add(1); t < tasks_.size();
             t = next_task_.fetch_add(1))
            check_task(checker, tasks_[t]);
    }

    // Checks one task; always marks it done, so that the hand-over never waits for it.
    void check_task(dat::ArchiveChecker& checker, Task& task) {
        dat::ArchiveCheckTotals totals;
        const dat::QraReader& reader = *candidates_[order_[task.slot]].reader;
        // Starting an archive, ask for the next one's file, so that on a cold cache its reads
        // overlap this one's check instead of following it.
        if (task.part == 0)
            if (const std::size_t ahead = task.slot + 1; ahead < order_.size())
                if (const auto& next = candidates_[order_[ahead]].reader)
                    next->read_ahead_file();
        if (!out_of_memory_ && !hand_over_->stopped()) {
            // The checker fails only for want of memory, its report's included.
            auto checked = checker.check_entries(
                reader, task.first, task.end, [&](dat::ArchiveFinding&& finding) {
                    if (inline_)
                        report_.on_finding(current_, std::move(finding));
                    else
                        static_cast<void>(hand_over_->add(task_number(task), std::move(finding)));
                });
            if (checked)
                totals = *checked;
            else
                out_of_memory_ = true;
        }
        progress_.add_bytes(totals.bytes_read);
        if (tasks_left_[task.slot].fetch_sub(1) == 1)
            progress_.add_units(1);
        if (out_of_memory_)
            hand_over_->stop();
        task.totals = totals;
        hand_over_->finish(task_number(task));
    }

    void hand_over_archive(std::size_t s, ContentCheckSummary& summary) {
        Candidate& candidate = candidates_[order_[s]];
        current_ = CheckedArchive{.path = platform::display_path(candidate.path),
                                  .opened = candidate.reader.has_value()};
        if (candidate.failure) {
            ++current_.totals.errors;
            report_.on_finding(current_, {.severity = dat::FindingSeverity::error,
                                          .text = candidate.failure->text()});
        }
        for (std::size_t t = slot_tasks_[s]; t < slot_tasks_[s + 1] && !out_of_memory_; ++t) {
            if (inline_)
                check_task(inline_checker_, tasks_[t]);
            hand_over_task(tasks_[t]);
            current_.totals += tasks_[t].totals;
        }
        // The check stops here; a worker may still be reading this archive, which is closed
        // only once every worker has been joined.
        if (out_of_memory_)
            return;
        candidate.reader.reset();
        ++summary.archives;
        summary.failed_to_open += current_.opened ? 0 : 1;
        summary.totals += current_.totals;
        if (report_.on_archive)
            report_.on_archive(current_);
    }

    void hand_over_task(Task& task) {
        std::vector<dat::ArchiveFinding> taken;
        while (true) {
            const bool done = hand_over_->take(task_number(task), taken);
            for (dat::ArchiveFinding& finding : taken)
                report_.on_finding(current_, std::move(finding));
            taken.clear();
            if (done)
                return;
        }
    }

    std::size_t task_number(const Task& task) const {
        return static_cast<std::size_t>(&task - tasks_.data());
    }

    std::vector<Candidate>& candidates_;
    std::vector<std::size_t> order_;
    const ContentCheckOptions& options_;
    const ContentCheckReport& report_;
    platform::ProgressCounters& progress_;
    std::vector<Task> tasks_;
    std::vector<std::size_t> slot_tasks_; // the first task of each slot, then the end
    std::vector<std::atomic<std::size_t>> tasks_left_;
    std::optional<HandOver> hand_over_; // one stream for each task
    std::atomic<std::size_t> next_task_{0};
    // Set by any thread that runs out of memory: the check then stops and fails.
    std::atomic<bool> out_of_memory_{false};
    bool inline_ = false; // no worker could be started: the calling thread checks
    dat::ArchiveChecker inline_checker_{options_.read_payloads};
    CheckedArchive current_{};
};

[[nodiscard]] tl::expected<ContentCheckSummary, ErrorChain>
check_all(std::span<const fs::path> paths, const ContentCheckOptions& options,
          const ContentCheckReport& report) {
    auto candidates = list_candidates(paths, options.on_skipped);
    if (!candidates)
        return tl::unexpected(std::move(candidates.error()));
    platform::ProgressCounters unwatched;
    platform::ProgressCounters& progress = options.progress ? *options.progress : unwatched;
    // Known before the archives are opened, which on a cold cache can take a while.
    progress.add_units_total(candidates->size());
    // The number of workers, decided once.
    ContentCheckOptions resolved = options;
    resolved.jobs = std::max(platform::workers(options.jobs), 1U);
    if (auto opened = open_candidates(*candidates, paths, *resolved.jobs); !opened)
        return tl::unexpected(std::move(opened.error()));
    ContentCheck check(*candidates, resolved, report, progress);
    return check.run();
}

} // namespace

tl::expected<ContentCheckSummary, ErrorChain> check_content(std::span<const fs::path> paths,
                                                            const ContentCheckOptions& options,
                                                            const ContentCheckReport& report) {
    return platform::reporting_out_of_memory(kChecking,
                                             [&] { return check_all(paths, options, report); });
}

} // namespace quellmar::toolkit
