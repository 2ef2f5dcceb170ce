// SPDX-License-Identifier: MIT
// qra repack: one archive that serves what PATH serves, from the library's repack, then the
// summary line of pack.
#include "quellmar/toolkit/repack.hpp"

#include "common/mount.hpp"
#include "qra/files.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"

namespace quellmar::tools {

tl::expected<int, platform::ErrorChain> run_qra_repack(const QraCli& cli, OutputSink& out) {
    ProgressLine progress_line({.units = "entries", .bytes = "copied"},
                               progress_wanted(cli.no_progress));
    // Mounted ahead of the checks on the output, because the number of archives it opens is needed
    // for the second mount below.
    auto repository = mount_content(cli.paths.front(), {.whole_index = true});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<content::MountedArchive>& archives = repository->archives;
    if (auto refused = refuse_standard_output(*cli.output); !refused)
        return tl::unexpected(std::move(refused.error()));
    // The archives of PATH are still open at this point, so their number is passed along for the
    // second mount to take into account.
    auto beside = mount_first_content(cli, *cli.output, archives.size());
    if (!beside)
        return tl::unexpected(std::move(beside.error()));
    toolkit::RepackOptions options{.progress = progress_line.counters(),
                                   .check_payloads = cli.verify};
    // An empty inner optional leaves mount_first_among at its default. Both mounts are locals that
    // outlive the repack, which reads from them.
    if (*beside)
        options.mount_first_among = (*beside)->archives;
    auto totals = toolkit::repack_content(archives, *cli.output, options);
    if (!totals)
        return tl::unexpected(std::move(totals.error()));
    // The progress line is ended before the summary is printed, so that the two do not mix on a
    // terminal.
    progress_line.finish();
    write_archive_summary(*totals, *cli.output, "repacked", cli.json, out);
    return kStatusDone;
}

} // namespace quellmar::tools
