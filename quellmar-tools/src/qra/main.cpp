// SPDX-License-Identifier: MIT
// qra: the toolkit of the people who build, patch and ship QRA content, one verb a run.
#include "common/program_main.hpp"
#include "qra/options.hpp"
#include "qra/run.hpp"

int main(int argc, char** argv) {
    using namespace quellmar::tools;
    // Someone inspecting content wants to see the archives that were skipped and why, so
    // warnings are shown unless QRA_LOG says otherwise.
    const ProgramSetup setup{
        .log = {.filter_variable = "QRA_LOG",
                .style_variable = "QRA_LOG_STYLE",
                .default_level = quellmar::platform::logging::Level::Warn},
        .writes_files = true,
        .streams_output = true,
    };
    return program_main(
        argc, argv, setup, [](const auto& args) { return parse_qra_cli(args); },
        [](const QraCli& cli, OutputSink& out) {
            apply_log_options(cli);
            return run_qra(cli, out);
        });
}
