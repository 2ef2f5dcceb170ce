// SPDX-License-Identifier: MIT
#include "common/program_output.hpp"

#include "common/status_line.hpp"
#include "quellmar/platform/write_all.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

namespace quellmar::tools {
namespace {

platform::ErrorChain output_failure(const platform::IoError& error) {
    return platform::ErrorChain::msg(fmt::format("failed to write output: {}", error.text()));
}

} // namespace

int report_run_failure(const platform::ErrorChain& error) {
    // When standard error cannot be written there is nobody left to tell.
    status_line::retire();
    static_cast<void>(platform::write_all(STDERR_FILENO, platform::render_failure_report(error)));
    return kFailureStatus;
}

void end_like_a_filter_on_a_closed_pipe() {
    // Quietly, but with the terminal as it was: no progress line left behind.
    status_line::retire();
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

int finish_output(OutputSink& out, int status) {
    if (auto flushed = out.flush(); !flushed) {
        if (flushed.error().raw_os_error() == EPIPE)
            end_like_a_filter_on_a_closed_pipe();
        return report_run_failure(output_failure(flushed.error()));
    }
    return status;
}

void stop_on_failed_output(const platform::IoError& error) {
    if (error.raw_os_error() == EPIPE)
        end_like_a_filter_on_a_closed_pipe();
    std::_Exit(report_run_failure(output_failure(error)));
}

int print_answer(std::string_view text, int status) {
    OutputSink out(STDOUT_FILENO);
    out.write(text);
    return finish_output(out, status);
}

} // namespace quellmar::tools
