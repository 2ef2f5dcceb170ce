// SPDX-License-Identifier: MIT
#pragma once

// The check of whole directories of archives: for a program that checks content before it is
// shipped (qra verify).

#include "quellmar/content/archive_set.hpp"
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::toolkit {

struct ContentCheckOptions {
    std::optional<unsigned> jobs = 1; // worker threads, at least one; none: all CPUs
    bool read_payloads = true;        // false: the structure and every index entry, no payload
    // The entries of one archive checked as one task: a larger archive is split between
    // workers.
    std::uint32_t entries_per_task = std::uint32_t{1} << 16;
    // Where the check counts its progress as it goes: archives (done and total) and payload
    // bytes read. May be read from another thread at any moment.
    platform::ProgressCounters* progress = nullptr;
    // Told of the entries of a directory whose names look like archives' but are not checked.
    content::SkippedArchiveReport on_skipped{};
};

// One archive of the check, as its findings are handed over.
struct CheckedArchive {
    std::string path; // display form
    bool opened = false;
    // What the check of this archive did and found; whole once the archive is done. For an
    // archive that failed to open, that failure is its one error.
    dat::ArchiveCheckTotals totals{};
};

struct ContentCheckSummary {
    std::size_t archives = 0;
    std::size_t failed_to_open = 0;
    dat::ArchiveCheckTotals totals{};

    friend bool operator==(const ContentCheckSummary&, const ContentCheckSummary&) = default;
};

// Where the check hands over what it finds. Every call comes on the calling thread.
struct ContentCheckReport {
    // Each finding as soon as every finding before it has been handed over, with the archive
    // it belongs to (for an archive that failed to open, the reader's error, with no place).
    std::function<void(const CheckedArchive&, dat::ArchiveFinding&&)> on_finding;
    // Each archive after its last finding, with its totals.
    std::function<void(const CheckedArchive&)> on_archive{};
};

// Checks every archive that `paths` name with dat::ArchiveChecker, on `options.jobs` worker
// threads. Each path names archives as a mount does (archive_set.hpp); unlike a mount, an
// archive that fails to open is a finding, not something to skip.
//
// The archives of each path come in mount order (those that failed to open rank as archives
// without namespaces), the paths in the order given, and findings in index order within each
// archive, so the result is the same for any number of jobs. The entries that share a payload
// that fails share one finding, where the first of them lies (dat::FindingPayload); an archive
// of more than `entries_per_task` entries is checked in parts, each of which has its own
// finding for the entries it holds. Findings are handed over as the
// workers make them, and a worker whose findings are not yet due waits once it holds a few
// hundred, so memory stays bounded by the number of workers whatever the number of findings.
//
// Fails before checking anything when a path cannot be listed or names no archive, and when
// the process runs out of file descriptors (every archive stays open until the check is done).
// Want of memory on any thread fails the check: it says nothing about the archives.
[[nodiscard]] tl::expected<ContentCheckSummary, platform::ErrorChain>
check_content(std::span<const std::filesystem::path> paths, const ContentCheckOptions& options,
              const ContentCheckReport& report);

} // namespace quellmar::toolkit
