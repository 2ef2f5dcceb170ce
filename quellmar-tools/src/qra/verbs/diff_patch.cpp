// SPDX-License-Identifier: MIT
// qra diff OLD NEW --patch OUT: the archive that, beside OLD's archives, makes every key
// resolve as in NEW; the keys that no archive added can take away and those whose fallback
// mark it cannot keep, then a summary.
#include "qra/files.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/toolkit/patch.hpp"

#include <fmt/format.h>

namespace quellmar::tools {

tl::expected<int, platform::ErrorChain>
run_qra_diff_patch(const QraCli& cli, const content::MountedContent& old_content,
                   std::span<const content::MountedArchive> new_archives,
                   ProgressLine& progress_line, OutputSink& out) {
    const std::filesystem::path& target = *cli.patch;
    if (auto refused = refuse_standard_output(target); !refused)
        return tl::unexpected(std::move(refused.error()));
    // A key that the patch cannot make resolve as in NEW: a line, or a JSON object of `type`.
    const auto key_reporter = [&](std::string_view type, std::string_view text) {
        return [&out, &cli, type, text](const dat::ResourceNamespace& namespace_,
                                        std::uint32_t file_id) {
            if (cli.json) {
                std::string line = R"({"schema":1,"type":")";
                line += type;
                line += "\",";
                append_key_json(line, namespace_.as_str(), file_id);
                out.print("{}}}\n", line);
            } else {
                out.print("{}: {}\n", text, shown_key(namespace_.as_str(), file_id));
            }
        };
    };
    const toolkit::PatchOptions options{
        .jobs = cli.jobs,
        .progress = progress_line.counters(),
        .on_removed = key_reporter("removed", "not served by NEW, and no patch can remove it"),
        .on_fallback_not_kept = key_reporter(
            "fallback_not_kept",
            "a fallback copy in NEW, and no patch can keep it marked over OLD's unmarked copy")};
    auto summary = toolkit::write_patch(old_content, new_archives, target, options);
    if (!summary)
        return tl::unexpected(std::move(summary.error()));
    progress_line.finish();
    write_archive_summary(summary->totals, target, "patched", cli.json, out);
    return summary->incomplete() ? kStatusProblemFound : kStatusDone;
}

} // namespace quellmar::tools
