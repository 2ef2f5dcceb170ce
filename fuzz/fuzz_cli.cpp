// SPDX-License-Identifier: MIT
// Parses arbitrary argument vectors as posecat's command line and renders the help screen
// under an arbitrary program name.
//
// Input: the arguments separated by zero bytes, the program name first, any other bytes
// (non-UTF-8 included) inside them. The empty input is the empty vector.
#include "argument_vector.hpp"
#include "fuzz_check.hpp"
#include "posecat/cli.hpp"
#include "quellmar/platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quellmar::cli::CommandLineExit;
using quellmar::cli::OutputStream;
using quellmar::fuzz::require;
using quellmar::platform::find_utf8_error;

// Whatever the parser answers is a help screen or version line on standard output with
// status 0, or a usage error on standard error with status 2; either is valid UTF-8.
void check_exit(const CommandLineExit& exit) {
    require(!find_utf8_error(exit.text), "the parser writes UTF-8");
    if (exit.exit_status == 0) {
        require(exit.stream == OutputStream::standard_output, "help and version go to stdout");
        return;
    }
    require(exit.exit_status == 2, "a usage error exits with status 2");
    require(exit.stream == OutputStream::standard_error, "usage errors go to stderr");
    require(exit.text.starts_with("error: "), "a usage error starts with its description");
    require(exit.text.ends_with("\n\nFor more information, try '--help'.\n"),
            "a usage error ends by pointing at --help");
}

void check_parse(const std::vector<std::string>& arguments) {
    const auto cli = quellmar::tools::parse_cli(arguments);
    if (!cli) {
        check_exit(cli.error());
        return;
    }
    require(!cli->path.empty(), "a parsed path is never empty");
    require(!cli->token || !find_utf8_error(*cli->token), "a parsed token is UTF-8");
}

void check_help(const std::vector<std::string>& arguments) {
    const std::vector<std::string> request{arguments.empty() ? std::string() : arguments.front(),
                                           "--help"};
    const auto help = quellmar::tools::parse_cli(request);
    require(!help && help.error().exit_status == 0, "--help is answered with status 0");
    check_exit(help.error());
    require(help.error().text.find("\nUsage: ") != std::string::npos, "help shows the usage");
    require(help.error().text.find("[default: 50]") != std::string::npos,
            "help shows the limit's default");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> arguments = quellmar::fuzz::split_arguments(input);
    check_parse(arguments);
    check_help(arguments);
    return 0;
}
