// SPDX-License-Identifier: MIT
// qra extract: the files that the client reads, written into a folder by the library's
// extraction, then one summary line.
#include "quellmar/toolkit/extract.hpp"

#include "common/mount.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <fmt/format.h>

namespace quellmar::tools {

// Mounts the content at the first path, turns the command line into extraction options, and hands
// the mounted archives to toolkit::extract_content with the last path as the target folder. The
// progress line lends its counters to the options and is finished before the summary is printed,
// so the two do not mix. A failed mount, an archive name that matches nothing and a failed
// extraction each return an error instead of a summary.
tl::expected<int, platform::ErrorChain> run_qra_extract(const QraCli& cli, OutputSink& out) {
    ProgressLine progress_line({.units = "files", .bytes = "written"},
                               progress_wanted(cli.no_progress));
    auto repository = mount_content(cli.paths.front(), {.whole_index = true});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<content::MountedArchive>& archives = repository->archives;
    toolkit::ExtractOptions options{.filter = {.first_id = cli.first_id, .last_id = cli.last_id},
                                    .force = cli.force,
                                    .raw = cli.raw,
                                    .jobs = cli.jobs,
                                    .progress = progress_line.counters()};
    for (const std::string& label : cli.namespaces)
        options.filter.namespaces.push_back(*dat::ResourceNamespace::new_(label));
    if (!cli.archives.empty()) {
        // One flag per mounted archive, in the order of `archives`. With three archives mounted
        // and only the second one named, the flags end as false, true, false.
        options.winners_from.assign(archives.size(), false);
        for (const std::string& name : cli.archives) {
            bool found = false;
            // The scan goes on after a match, so a name that fits several mounted archives sets
            // the flag of each.
            for (std::size_t i = 0; i < archives.size(); ++i)
                if (archive_is_named(archives[i], name))
                    options.winners_from[i] = found = true;
            // Checked per name and before extraction starts, so one unknown name among good ones
            // stops the verb.
            if (!found)
                return tl::unexpected(no_archive_named(name, repository->mounted_from));
        }
    }
    const std::filesystem::path& dir = cli.paths.back();
    auto summary = toolkit::extract_content(archives, dir, options);
    if (!summary)
        return tl::unexpected(std::move(summary.error()));
    progress_line.finish();
    const std::string shown = platform::display_path(dir);
    if (cli.json) {
        std::string line = R"({"schema":1,"directory":)";
        platform::append_json_string(line, shown);
        // The doubled brace closes the object: 3 files and 120 bytes append
        // ,"files":3,"bytes":120} to the line.
        fmt::format_to(std::back_inserter(line), R"(,"files":{},"bytes":{}}})", summary->files,
                       summary->bytes);
        out.print("{}\n", line);
    } else {
        out.print("extracted {} ({}) into {}\n", counted(summary->files, "file"),
                  counted(summary->bytes, "byte"), escaped_text(shown));
    }
    return kStatusDone;
}

} // namespace quellmar::tools
