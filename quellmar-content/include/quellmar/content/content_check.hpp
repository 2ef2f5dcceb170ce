#pragma once

#include "quellmar/dat/archive_check.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::content {

struct ContentCheckOptions {
    unsigned jobs = 1;         // worker threads; at least one
    bool read_payloads = true; // false: the structure and every index entry, no payload
    // The entries of one archive checked as one task: a larger archive is split between
    // workers.
    std::uint32_t entries_per_task = std::uint32_t{1} << 16;
};

// What checking one archive found, handed over whole.
struct CheckedArchive {
    std::string path; // display form
    bool opened = false;
    // By index position; for an archive that failed to open, that failure alone.
    std::vector<dat::ArchiveFinding> findings{};
    dat::ArchiveCheckTotals totals{};
};

struct ContentCheckProgress {
    std::size_t archives_done = 0;
    std::size_t archives_total = 0;
    std::uint64_t bytes_read = 0;
};

struct ContentCheckSummary {
    std::size_t archives = 0;
    std::size_t failed_to_open = 0;
    dat::ArchiveCheckTotals totals{};

    friend bool operator==(const ContentCheckSummary&, const ContentCheckSummary&) = default;
};

// Checks every archive that `paths` name with dat::ArchiveChecker, on `options.jobs` worker
// threads. A directory stands for its `*.qra` files (one level, as a mount lists them), any
// other path for the archive that a single-archive mount would open. Unlike a mount, an
// archive that fails to open is a finding, not something to skip.
//
// The archives of each path come in mount order (more namespaces first, then by name; those
// that failed to open last), the paths in the order given; `on_archive` receives each archive
// whole, in that order, on the calling thread, so the result is the same for any number of
// jobs. `on_progress`, when given, is called on the calling thread a few times a second.
// Memory stays bounded by the workers' buffers and the findings not yet handed over.
//
// Fails before checking anything when a path names no archive, and when the process runs out
// of file descriptors (every archive stays open until the check is done).
[[nodiscard]] tl::expected<ContentCheckSummary, platform::ErrorChain>
check_content(std::span<const std::filesystem::path> paths, const ContentCheckOptions& options,
              const std::function<void(CheckedArchive&&)>& on_archive,
              const std::function<void(const ContentCheckProgress&)>& on_progress = {});

} // namespace quellmar::content
