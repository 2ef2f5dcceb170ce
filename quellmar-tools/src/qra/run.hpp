// SPDX-License-Identifier: MIT
#pragma once

#include "common/output_sink.hpp"
#include "qra/options.hpp"
#include "qra/progress_line.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <optional>
#include <tl/expected.hpp>

namespace quellmar::tools {

// Each verb writes its output to `out` and returns the exit status: 0 done, 1 when an archive
// that it had to read is damaged (reported on standard error as it is met), 3 when a key that
// it was asked for is served by no archive. An error is a run that could not be done at all.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_info(const QraCli& cli,
                                                                   OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_ls(const QraCli& cli,
                                                                 OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_which(const QraCli& cli,
                                                                    OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_cat(const QraCli& cli,
                                                                  OutputSink& out);

[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_verify(const QraCli& cli,
                                                                     OutputSink& out);

[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_conflicts(const QraCli& cli,
                                                                        OutputSink& out);

[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_diff(const QraCli& cli,
                                                                   OutputSink& out);
// report: 0 when the page was written, 1 when an index could not be read (the page says what
// was left out).
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_report(const QraCli& cli,
                                                                     OutputSink& out);
// diff --patch, once both contents are mounted: 0 when the patch was written and checked, 3
// when the old content serves keys that the new one does not, which no patch can remove, or
// the new content marks as fallback copies where the patch cannot keep the mark.
[[nodiscard]] tl::expected<int, platform::ErrorChain>
run_qra_diff_patch(const QraCli& cli, const content::MountedContent& old_content,
                   std::span<const content::MountedArchive> new_archives,
                   ProgressLine& progress_line, OutputSink& out);

// diff where either side is a digest list: the same rows and statuses, the data compared by
// their digests.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_diff_digests(const QraCli& cli,
                                                                           OutputSink& out);

// digest: 0 when every served key was digested, 1 when some key's data could not be read (no
// digest is written for it, and no root line). With --check: 0 when PATH matches the list, 3
// when keys were added, removed or changed.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_digest(const QraCli& cli,
                                                                     OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_digest_check(const QraCli& cli,
                                                                           OutputSink& out);

// Write files: 0 when all of them were written, 1 otherwise.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_extract(const QraCli& cli,
                                                                      OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_pack(const QraCli& cli,
                                                                   OutputSink& out);
// With --mount-first, the content mounted whose archives `output` is to mount before, once
// `output` is refused if it is one of them; none without it.
[[nodiscard]] tl::expected<std::optional<content::MountedContent>, platform::ErrorChain>
mount_first_content(const QraCli& cli, const std::filesystem::path& output,
                    std::size_t archives_open_elsewhere = 0);
// The summary line of a verb that wrote an archive: "packed 3 entries (...) into OUT: ...".
void write_archive_summary(const dat::QraWriteTotals& totals, const std::filesystem::path& output,
                           std::string_view done, bool json, OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_repack(const QraCli& cli,
                                                                     OutputSink& out);

// table dump and table check end with status 3 when no archive holds the table, and check
// also when it finds a mistake in it; a table that cannot be read is an error.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_table_dump(const QraCli& cli,
                                                                         OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_table_check(const QraCli& cli,
                                                                          OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_table_build(const QraCli& cli,
                                                                          OutputSink& out);

// mount: 0 once the tree is mounted and served (in the background, unless --foreground, when
// it is once the mount has ended); unmount: 0 once it is unmounted.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_mount(const QraCli& cli,
                                                                    OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_unmount(const QraCli& cli,
                                                                      OutputSink& out);

[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra(const QraCli& cli, OutputSink& out);

} // namespace quellmar::tools
