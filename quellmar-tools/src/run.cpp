/*
 * Opens the content at a path, reads the soul-emote catalog from it and writes one token's
 * resolution or a listing to the sink. An error moves up to the caller as soon as a step fails.
 * Both loads finish before the first write, so a failed load leaves the sink untouched.
 */
#include "run.hpp"

#include "catalog_report.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::tools {

namespace {

// What is_directory does not accept goes to the single-path loader, whose error then carries the
// path.
[[nodiscard]] tl::expected<content::ContentRepository, platform::ErrorChain>
mount(const std::filesystem::path& path) {
    if (platform::is_directory(path)) {
        auto repository = content::ContentRepository::from_qra_dir(path);
        if (!repository)
            return tl::unexpected(std::move(repository.error())
                                      .context(fmt::format("failed to open QRA directory {}",
                                                           platform::display_path(path))));
        return repository;
    }
    auto repository = content::ContentRepository::from_qra_path(path);
    if (!repository)
        return tl::unexpected(
            std::move(repository.error())
                .context(fmt::format("failed to open QRA path {}", platform::display_path(path))));
    return repository;
}

} // namespace

tl::expected<void, platform::ErrorChain> run(const Cli& cli, OutputSink& out) {
    auto repository = mount(cli.path);
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    auto catalog = repository->read_soul_emote_catalog();
    if (!catalog)
        return tl::unexpected(std::move(catalog.error()));
    // Tests presence, not content: an empty token is still resolved.
    if (cli.token)
        return write_token_resolution(*catalog, *cli.token, out);
    write_catalog_listing(*catalog, cli.limit, out);
    return {};
}

} // namespace quellmar::tools
