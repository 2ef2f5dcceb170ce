// SPDX-License-Identifier: MIT
// Parses arbitrary argument vectors as qra's command line, and asks for the help screen of
// qra and of each verb under an arbitrary program name.
//
// Input: as for fuzz_cli (argument_vector.hpp); the verb is the second argument.
#include "argument_vector.hpp"
#include "fuzz_check.hpp"
#include "qra/options.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quellmar::cli::CommandLineExit;
using quellmar::cli::OutputStream;
using quellmar::fuzz::require;
using quellmar::platform::find_utf8_error;
using quellmar::tools::ConflictFailure;
using quellmar::tools::QraCli;
using quellmar::tools::QraVerb;

// Nothing ties this list to QraVerb: a verb missing here is still parsed by check_parse, but
// check_help never asks for its help screen.
constexpr std::string_view kVerbs[] = {"info", "ls", "which", "cat", "verify", "conflicts", "diff"};

// As for posecat: help and version on standard output with status 0, or a usage error on
// standard error with status 2; either is UTF-8.
void check_exit(const CommandLineExit& exit) {
    require(!find_utf8_error(exit.text), "the parser writes UTF-8");
    if (exit.exit_status == 0) {
        require(exit.stream == OutputStream::standard_output, "help and version go to stdout");
        return;
    }
    require(exit.exit_status == 2, "a usage error exits with status 2");
    require(exit.stream == OutputStream::standard_error, "usage errors go to stderr");
    require(exit.text.starts_with("error: "), "a usage error starts with its description");
    // Only the closing line is compared; the blank line that fuzz_cli wants before it is not
    // demanded here.
    require(exit.text.ends_with("For more information, try '--help'.\n"),
            "a usage error ends by pointing at --help");
}

// What each verb was given is what it takes.
void check_parsed(const QraCli& cli) {
    // No number of paths is demanded of info and verify. The default takes in ls, which, cat and
    // conflicts, and would hold a new verb to one path too.
    switch (cli.verb) {
    case QraVerb::info:
    case QraVerb::verify:
        break;
    case QraVerb::diff:
        require(cli.paths.size() == 2, "diff compares two paths");
        break;
    default:
        require(cli.paths.size() == 1, "a verb over mounted content has one path");
        break;
    }
    if (cli.verb == QraVerb::cat)
        require(cli.keys.size() == 1, "cat writes one key");
    // The number of keys given to which is left open, while cat has just been held to exactly one.
    if (cli.verb != QraVerb::which && cli.verb != QraVerb::cat)
        require(cli.keys.empty(), "only which and cat take keys");
    for (const auto& key : cli.keys)
        require(quellmar::dat::ResourceNamespace::new_(key.namespace_).has_value(),
                "a parsed key has a valid namespace");
    for (const std::string& label : cli.namespaces)
        require(quellmar::dat::ResourceNamespace::new_(label).has_value(),
                "a namespace to list is valid");
    // Equal bounds pass, as a range of one id: 7 to 7 holds, 8 to 7 aborts.
    require(cli.first_id <= cli.last_id, "an id range does not end below its start");
    // Jobs left unset pass; once set, 0 and 1025 both abort.
    require(!cli.jobs || (*cli.jobs >= 1 && *cli.jobs <= 1024), "jobs between 1 and 1024");
    // This binds one way only: content may be set without differing, but differing never without
    // content.
    require(cli.fail_on != ConflictFailure::differing || cli.content,
            "--fail-on differing compares content");
}

void check_parse(const std::vector<std::string>& arguments) {
    const auto cli = quellmar::tools::parse_qra_cli(arguments);
    // No value is an expected outcome here, since help, version and usage errors all arrive as the
    // error.
    if (!cli) {
        check_exit(cli.error());
        return;
    }
    check_parsed(*cli);
}

void check_help(const std::vector<std::string>& arguments) {
    // An empty vector still gets its help checked, under an empty program name.
    const std::string name = arguments.empty() ? std::string() : arguments.front();
    const std::vector<std::string> request{name, "--help"};
    const auto help = quellmar::tools::parse_qra_cli(request);
    // The order matters: error() may be read only once the result is known to hold no value.
    require(!help && help.error().exit_status == 0, "--help is answered with status 0");
    check_exit(help.error());
    for (const std::string_view verb : kVerbs) {
        const std::vector<std::string> verb_request{name, std::string(verb), "--help"};
        const auto verb_help = quellmar::tools::parse_qra_cli(verb_request);
        require(!verb_help && verb_help.error().exit_status == 0,
                "a verb's --help is answered with status 0");
        check_exit(verb_help.error());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> arguments = quellmar::fuzz::split_arguments(input);
    check_parse(arguments);
    // This runs even when the arguments were refused above, as it takes only the program name from
    // them.
    check_help(arguments);
    // A broken property aborts inside require, so this is reached only when every check held.
    return 0;
}
