// SPDX-License-Identifier: MIT
#pragma once

#include "common/log_environment.hpp"
#include "common/output_sink.hpp"
#include "common/program_output.hpp"
#include "quellmar/cli/command_line.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/logging.hpp"

#include <new>
#include <string>
#include <tl/expected.hpp>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {

// What sets one program's main routine apart from the other's.
struct ProgramSetup {
    LogEnvironment log{};
    // A write past the file-size limit (ulimit -f) fails with EFBIG, like a full disk, instead of
    // killing the process, for a program that writes files: it removes its temporary file and
    // reports the failure. SIGINT, SIGTERM and SIGHUP remove every temporary file of an output
    // before they end the process as they would have.
    bool writes_files = false;
    // The first write to standard output that fails ends the run at once, and what was written
    // before a failure of the run stays written: for a program whose output is a listing that
    // can run for seconds. Otherwise the output is written at the end, and a failed run writes
    // none of it.
    bool streams_output = false;
};

// Everything a run does before its arguments are parsed: logging, signals, the open-file limit.
void start_program(const ProgramSetup& setup);
// Writes the report of an allocation failure that nothing on the way out caught, as it stands
// (formatting one could need the memory that is missing), and gives the status to end with.
int end_for_want_of_memory() noexcept;
// The end of a run after a failure: the report, and the status to end with.
int end_after_failure(const ProgramSetup& setup, OutputSink& out,
                      const platform::ErrorChain& error);
// The end of a parse that did not give a run: help and version on standard output like an
// answer, a usage error on standard error.
int end_without_a_run(const cli::CommandLineExit& exit);

// The main routine of posecat and qra: `parse(args)` gives the run's arguments or the parse's
// end, and `run(arguments, out)` the run's status or its failure.
template <class Parse, class Run>
int program_main(int argc, char** argv, const ProgramSetup& setup, Parse&& parse, Run&& run) {
    try {
        start_program(setup);
        const std::vector<std::string> args(argv, argv + argc);
        const auto arguments = parse(args);
        if (!arguments)
            return end_without_a_run(arguments.error());
        OutputSink out(STDOUT_FILENO, setup.streams_output ? stop_on_failed_output : nullptr);
        const tl::expected<int, platform::ErrorChain> ran = run(*arguments, out);
        if (!ran)
            return end_after_failure(setup, out, ran.error());
        return finish_output(out, *ran);
    } catch (const std::bad_alloc&) {
        return end_for_want_of_memory();
    }
}

} // namespace quellmar::tools
