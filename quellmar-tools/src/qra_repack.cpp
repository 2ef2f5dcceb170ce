// qra repack: one archive that serves what PATH serves, from the library's repack, then the
// summary line of pack.
#include "mount.hpp"
#include "qra_run.hpp"
#include "qra_text.hpp"
#include "quellmar/content/repack.hpp"
#include "quellmar/platform/threads.hpp"

namespace quellmar::tools {

tl::expected<int, platform::ErrorChain> run_qra_repack(const QraCli& cli, OutputSink& out) {
    auto repository = mount_content(cli.paths.front(), {.whole_index = true});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<content::MountedArchive> archives = content::mounted_archives(*repository);
    if (auto refused = refuse_mounted_archive(*cli.output, archives); !refused)
        return tl::unexpected(std::move(refused.error()));
    auto totals = content::repack_content(archives, *cli.output,
                                          {.jobs = cli.jobs.value_or(platform::usable_cpus())});
    if (!totals)
        return tl::unexpected(std::move(totals.error()));
    write_archive_summary(*totals, *cli.output, "repacked", cli.json, out);
    return kStatusDone;
}

} // namespace quellmar::tools
