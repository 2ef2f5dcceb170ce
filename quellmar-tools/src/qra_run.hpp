#pragma once

#include "output_sink.hpp"
#include "qra_cli.hpp"
#include "quellmar/platform/error_chain.hpp"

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

// table dump and table check end with status 3 when no archive holds the table, and check
// also when it finds a mistake in it; a table that cannot be read is an error.
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_table_dump(const QraCli& cli,
                                                                         OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_table_check(const QraCli& cli,
                                                                          OutputSink& out);
[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra_table_build(const QraCli& cli,
                                                                          OutputSink& out);

[[nodiscard]] tl::expected<int, platform::ErrorChain> run_qra(const QraCli& cli, OutputSink& out);

} // namespace quellmar::tools
