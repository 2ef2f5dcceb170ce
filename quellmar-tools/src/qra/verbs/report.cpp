// SPDX-License-Identifier: MIT
// qra report: one self-contained HTML page of what shadows what, what it costs and what changed,
// from the library's report; --json writes the page's data on standard output too.
#include "quellmar/toolkit/report.hpp"

#include "common/mount.hpp"
#include "qra/files.hpp"
#include "qra/progress_line.hpp"
#include "qra/report/report_page.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/mount.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quellmar::tools {
namespace {

using platform::ErrorChain;

// Writes the page at `-o`, through the output policy of every verb that writes a file (a
// regular file replaced whole or left as it was), or on standard output for "-".
tl::expected<void, ErrorChain> write_page(const QraCli& cli, const std::string& page,
                                          std::span<const platform::RunInput> inputs,
                                          OutputSink& out) {
    if (names_standard_output(*cli.output)) {
        out.write(page);
        return {};
    }
    return write_replacing(
        *cli.output, std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()),
        inputs);
}

tl::expected<int, ErrorChain> finish(const QraCli& cli, std::string_view title,
                                     const std::string& json,
                                     std::span<const platform::RunInput> inputs,
                                     bool index_read_failed, OutputSink& out) {
    if (auto written = write_page(cli, report_page_html(title, json), inputs, out); !written)
        return tl::unexpected(std::move(written.error()));
    if (cli.json)
        out.print("{}\n", json);
    if (!index_read_failed)
        return kStatusDone;
    // The page is written all the same, and says what it left out.
    (void)out.flush();
    report_failure(ErrorChain::msg("an index block could not be read: the report counts the "
                                   "keys of the rest of its span as not held (see its findings)"));
    return kStatusFailed;
}

} // namespace

tl::expected<int, ErrorChain> run_qra_report(const QraCli& cli, OutputSink& out) {
    if (cli.json && names_standard_output(*cli.output))
        return tl::unexpected(ErrorChain::msg(
            "refusing to write the page on standard output: --json writes its data there"));
    ProgressLine progress_line(kListingProgress, progress_wanted(cli.no_progress));
    const toolkit::ReportOptions options{.top = cli.top};
    if (cli.paths.size() == 2) {
        auto old_content = mount_content(cli.paths[0], {.whole_index = true});
        if (!old_content)
            return tl::unexpected(std::move(old_content.error()));
        auto new_content =
            mount_content(cli.paths[1], {.whole_index = true}, old_content->archives.size());
        if (!new_content)
            return tl::unexpected(std::move(new_content.error()));
        std::vector<platform::RunInput> inputs =
            content::mounted_archive_inputs(old_content->archives);
        for (platform::RunInput& input : content::mounted_archive_inputs(new_content->archives))
            inputs.push_back(std::move(input));
        if (auto refused = check_replacing(*cli.output, inputs); !refused)
            return tl::unexpected(std::move(refused.error()));
        auto report =
            toolkit::report_diff(*old_content, *new_content, options, progress_line.counters());
        if (!report)
            return tl::unexpected(std::move(report.error()));
        progress_line.finish();
        const std::string title =
            fmt::format("qra report: {} \u2192 {}", report->old_from, report->new_from);
        return finish(cli, title, toolkit::report_json(*report), inputs, report->index_read_failed,
                      out);
    }
    // What the mount leaves out is on the page, and a warning as in every verb.
    std::vector<std::string> skipped;
    auto mounted = content::mount(
        cli.paths[0], {.read_ahead = {.whole_index = true},
                       .require_archives = true,
                       .on_skipped = [&](std::string_view warning) {
                           skipped.emplace_back(warning);
                           platform::logging::log(content::kRepositoryLogTarget,
                                                  platform::logging::Level::Warn, "{}", warning);
                       }});
    if (!mounted)
        return tl::unexpected(std::move(mounted.error()));
    const std::vector<platform::RunInput> inputs =
        content::mounted_archive_inputs(mounted->archives);
    if (auto refused = check_replacing(*cli.output, inputs); !refused)
        return tl::unexpected(std::move(refused.error()));
    auto report = toolkit::report_layers(*mounted, skipped, options, progress_line.counters());
    if (!report)
        return tl::unexpected(std::move(report.error()));
    progress_line.finish();
    if (cli.verify) {
        const unsigned jobs = cli.jobs.value_or(platform::default_workers());
        // A second line for the check, as verify shows it.
        ProgressLine check_line({.units = "archives", .bytes = "checked"},
                                progress_wanted(cli.no_progress));
        auto verified = toolkit::add_verify_findings(*report, {cli.paths.data(), 1}, options, jobs,
                                                     check_line.counters());
        check_line.finish();
        if (!verified)
            return tl::unexpected(std::move(verified.error()));
    }
    const std::string title = fmt::format("qra report: {}", report->mounted_from);
    auto status =
        finish(cli, title, toolkit::report_json(*report), inputs, report->index_read_failed, out);
    // A check that found damage says so in its status, as verify's does, so that a pipeline
    // gating on the report does not pass on damaged content.
    const bool damage_found = std::any_of(
        report->findings.begin(), report->findings.end(),
        [](const toolkit::FindingList& list) { return list.kind == "error" && list.count > 0; });
    if (status && *status == kStatusDone && cli.verify && damage_found)
        return kStatusProblemFound;
    return status;
}

} // namespace quellmar::tools
