// SPDX-License-Identifier: MIT
// qra pack: one archive from an extracted folder or a manifest, written by the library's
// archive writer, then one summary line (the same for repack).
#include "quellmar/toolkit/pack.hpp"

#include "common/mount.hpp"
#include "qra/files.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::tools {

// The text form opens with done, the caller's word for the work, while the JSON form leaves it
// out, so lines from pack and repack have the same shape. payload_bytes appears in JSON alone.
void write_archive_summary(const dat::QraWriteTotals& totals, const std::filesystem::path& output,
                           std::string_view done, bool json, OutputSink& out) {
    const std::string shown = platform::display_path(output);
    if (json) {
        // The leading piece ends with a comma and the format after the archive's fields starts
        // with one, so the fields added between them must bring no comma at either end.
        std::string line = R"({"schema":1,)";
        append_archive_json(line, shown);
        fmt::format_to(std::back_inserter(line),
                       R"(,"entries":{},"data_bytes":{},"payloads":{},"payload_bytes":{},)"
                       R"("archive_bytes":{}}})",
                       totals.entries, totals.data_bytes, totals.payloads, totals.payload_bytes,
                       totals.archive_bytes);
        out.print("{}\n", line);
    } else {
        out.print("{} {} ({}) into {}: {} stored, {}\n", done,
                  counted(totals.entries, "entry", "entries"), counted(totals.data_bytes, "byte"),
                  escaped_text(shown), counted(totals.payloads, "payload"),
                  counted(totals.archive_bytes, "byte"));
    }
}

// The result has two levels: an error when the mount or the check of the output fails, and within
// a success either the content or nullopt when the command line asked for none. Callers test the
// outer level first.
tl::expected<std::optional<content::MountedContent>, platform::ErrorChain>
mount_first_content(const QraCli& cli, const std::filesystem::path& output,
                    std::size_t archives_open_elsewhere) {
    if (!cli.mount_first)
        return std::nullopt;
    auto content = mount_content(*cli.mount_first, {}, archives_open_elsewhere);
    if (!content)
        return tl::unexpected(std::move(content.error()));
    // The output is held against the archives just mounted while nothing has been written yet;
    // writing over one of them would destroy content still in use.
    if (auto refused = check_replacing(output, content::mounted_archive_inputs(content->archives));
        !refused)
        return tl::unexpected(std::move(refused.error()));
    return std::optional<content::MountedContent>(std::move(*content));
}

tl::expected<int, platform::ErrorChain> run_qra_pack(const QraCli& cli, OutputSink& out) {
    ProgressLine progress_line({.units = "entries", .bytes = "packed"},
                               progress_wanted(cli.no_progress));
    // Level 0 becomes nullopt, so no zstd level is passed on; a level of 19 arrives as 19.
    toolkit::PackOptions options{
        .zstd_level =
            cli.level == 0 ? std::nullopt : std::optional<int>(static_cast<int>(cli.level)),
        .jobs = cli.jobs,
        .progress = progress_line.counters(),
        .take_unlisted = cli.unlisted};
    const std::filesystem::path& output = *cli.output;
    if (auto refused = refuse_standard_output(output); !refused)
        return tl::unexpected(std::move(refused.error()));
    // Kept in a local until the function returns, so the archives handed to the options stay
    // mounted while the pack runs.
    auto beside = mount_first_content(cli, output);
    if (!beside)
        return tl::unexpected(std::move(beside.error()));
    if (*beside)
        options.mount_first_among = (*beside)->archives;
    auto totals = cli.manifest ? toolkit::pack_manifest(cli.paths.front(), output, options)
                               : toolkit::pack_tree(cli.paths.front(), output, options);
    if (!totals)
        return tl::unexpected(std::move(totals.error()));
    progress_line.finish();
    write_archive_summary(*totals, output, "packed", cli.json, out);
    return kStatusDone;
}

} // namespace quellmar::tools
