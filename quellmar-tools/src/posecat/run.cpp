// SPDX-License-Identifier: MIT
#include "posecat/run.hpp"

#include "common/mount.hpp"
#include "posecat/catalog_report.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <new>

namespace quellmar::tools {

namespace {

// What a run leaves for the end of the process to release.
struct LeftForExit {
    content::ContentRepository repository;
    content::SoulEmoteCatalog catalog;
};

// Releasing the mounted archives and the catalog is the kernel's work at the process's exit
// anyway: closing each archive's file (3,000 of them on large content) and unmapping the
// catalog one call at a time took about 4 % of a warm run, which the exit does in one sweep.
// They are kept through a pointer that is never destroyed, so that nothing closes the files
// before the exit; a later run in the same process releases what the one before left.
void leave_for_exit(content::ContentRepository&& repository,
                    content::SoulEmoteCatalog&& catalog) noexcept {
    static LeftForExit* left = nullptr;
    // Nothing is moved when the memory cannot be had: they are then released on return, as
    // ever.
    auto* kept = new (std::nothrow) LeftForExit{std::move(repository), std::move(catalog)};
    if (kept == nullptr)
        return;
    delete left;
    left = kept;
}

} // namespace

tl::expected<void, platform::ErrorChain> run(const Cli& cli, OutputSink& out) {
    const dat::ResourceKey table = content::kChatPoseTableKey;
    auto repository = mount(cli.path, {.read_ahead = {.lookups = {&table, 1}}});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    auto catalog = repository->read_soul_emote_catalog();
    if (!catalog)
        return tl::unexpected(std::move(catalog.error()));
    auto written = platform::reporting_out_of_memory(
        "failed to print soul emote catalog", [&]() -> tl::expected<void, platform::ErrorChain> {
            if (cli.token)
                return write_token_resolution(*catalog, *cli.token, out);
            write_catalog_listing(*catalog, cli.limit, out);
            return {};
        });
    leave_for_exit(std::move(*repository), std::move(*catalog));
    return written;
}

} // namespace quellmar::tools
