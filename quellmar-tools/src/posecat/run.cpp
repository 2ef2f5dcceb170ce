// SPDX-License-Identifier: MIT
#include "posecat/run.hpp"

#include "common/mount.hpp"
#include "posecat/catalog_report.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/platform/out_of_memory.hpp"

namespace quellmar::tools {

tl::expected<void, platform::ErrorChain> run(const Cli& cli, OutputSink& out) {
    const dat::ResourceKey table = content::kChatPoseTableKey;
    auto repository = mount(cli.path, {.read_ahead = {.lookups = {&table, 1}}});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    auto catalog = repository->read_soul_emote_catalog();
    if (!catalog)
        return tl::unexpected(std::move(catalog.error()));
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<void, platform::ErrorChain> {
            if (cli.token)
                return write_token_resolution(*catalog, *cli.token, out);
            write_catalog_listing(*catalog, cli.limit, out);
            return {};
        },
        [] { return platform::out_of_memory_error("failed to print soul emote catalog"); });
}

} // namespace quellmar::tools
