// SPDX-License-Identifier: MIT
#include "mount/descriptor_exhaustion.hpp"

#include "mount/descriptor_budget.hpp"
#include "quellmar/platform/open_file_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <string>

namespace quellmar::content {

namespace {

// Builds the error for a directory mount that ran out of descriptors. The helpers word the archive
// count and the limit, and descriptor_exhaustion_error joins them with advice that depends on
// whether the system or only this process ran out.
std::string archive_count(std::size_t archives) {
    return fmt::format("{} QRA archive{}", archives, archives == 1 ? "" : "s");
}

std::string limit_clause(const std::optional<std::uint64_t>& limit) {
    if (!limit)
        return "the open-file limit of this process could not be read";
    return fmt::format("the open-file limit of this process is {}", *limit);
}

} // namespace

platform::ErrorChain descriptor_exhaustion_error(std::string_view dir, std::size_t archives,
                                                 const platform::IoError& error,
                                                 std::size_t elsewhere) {
    const auto limit = platform::open_file_limit();
    std::string problem =
        fmt::format("Could not keep the {} under {} open at once", archive_count(archives), dir);
    if (elsewhere > 0)
        problem += fmt::format(" with the {} that the run keeps open besides them",
                               archive_count(elsewhere));
    std::string message;
    // ENFILE means that the whole system's table is full, so raising this process's limit would
    // not help.
    if (error.raw_os_error() == ENFILE) {
        message = fmt::format("{}: the system has no file descriptor left ({}). Close other "
                              "programs or raise the system's limit (sysctl fs.file-max) and "
                              "run again.",
                              problem, limit_clause(limit));
    } else {
        // With 3000 archives, 10 elsewhere and a limit of 1024 this suggests 3010 + 64 = 3074.
        // With a limit of 4096 it suggests 4160, so the advice exceeds a limit already in force.
        // An unreadable limit counts as 0.
        const std::uint64_t suggested =
            std::max<std::uint64_t>(archives + elsewhere, limit.value_or(0)) + kDescriptorHeadroom;
        message = fmt::format("{}: {}. Raise it above the number of archives, for example with "
                              "'ulimit -n {}', and run again.",
                              problem, limit_clause(limit), suggested);
    }
    return platform::ErrorChain::from_links(std::move(message), {error.text()});
}

} // namespace quellmar::content
