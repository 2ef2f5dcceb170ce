// SPDX-License-Identifier: MIT
// posecat: the soul emote catalog of the content at PATH, or one token's resolution.
#include "common/color_option.hpp"
#include "common/program_main.hpp"
#include "posecat/cli.hpp"
#include "posecat/run.hpp"

int main(int argc, char** argv) {
    using namespace quellmar::tools;
    const ProgramSetup setup{
        .log = {.filter_variable = "POSECAT_LOG", .style_variable = "POSECAT_LOG_STYLE"}};
    return program_main(
        argc, argv, setup, [](const auto& args) { return parse_cli(args); },
        [](const Cli& cli, OutputSink& out) -> tl::expected<int, quellmar::platform::ErrorChain> {
            apply_color_option(cli.color);
            if (auto ran = run(cli, out); !ran)
                return tl::unexpected(std::move(ran.error()));
            return 0;
        });
}
