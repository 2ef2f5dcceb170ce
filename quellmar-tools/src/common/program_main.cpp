// SPDX-License-Identifier: MIT
#include "common/program_main.hpp"

#include "common/heap_reuse.hpp"
#include "quellmar/platform/open_file_limit.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/termination_cleanup.hpp"
#include "quellmar/platform/write_all.hpp"

#include <csignal>

namespace quellmar::tools {

void start_program(const ProgramSetup& setup) {
    keep_freed_memory_for_reuse();
    init_logging_from_env(setup.log);
    // Writes to a closed pipe fail with EPIPE instead of killing the process, so that a
    // failure report or log record that cannot be written never changes the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    if (setup.writes_files) {
        std::signal(SIGXFSZ, SIG_IGN);
        // Ctrl-C, a cancelled job or `timeout` leaves no temporary file of an output behind.
        platform::remove_temporaries_on_termination_signals();
    }
    platform::raise_open_file_limit();
}

int end_for_want_of_memory() noexcept {
    static_cast<void>(platform::write_all(STDERR_FILENO, platform::kOutOfMemoryReport));
    return kFailureStatus;
}

int end_after_failure(const ProgramSetup& setup, OutputSink& out,
                      const platform::ErrorChain& error) {
    if (setup.streams_output) {
        // The rows written before the failure come first, and whatever happens to them, the
        // failure is what the run reports.
        out.forget_failure_handler();
        static_cast<void>(out.flush());
    }
    return report_run_failure(error);
}

int end_without_a_run(const cli::CommandLineExit& exit) {
    // Help and version are output like an answer; a usage error goes to standard error, where
    // a failed write changes nothing: when it cannot be written there is nobody left to tell.
    if (exit.stream == cli::OutputStream::standard_output)
        return print_answer(exit.text, exit.exit_status);
    static_cast<void>(platform::write_all(STDERR_FILENO, exit.text));
    return exit.exit_status;
}

} // namespace quellmar::tools
