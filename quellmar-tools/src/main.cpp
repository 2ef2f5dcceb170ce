#include "cli.hpp"
#include "heap_reuse.hpp"
#include "output_sink.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/open_file_limit.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/write_all.hpp"
#include "run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using quellmar::platform::ErrorChain;

constexpr int kFailureStatus = 1;

// When the stream cannot be written there is nobody left to tell.
void write_all(int fd, std::string_view text) {
    static_cast<void>(quellmar::platform::write_all(fd, text));
}

int report_failure(const ErrorChain& error) {
    write_all(STDERR_FILENO, quellmar::platform::render_failure_report(error));
    return kFailureStatus;
}

// Nobody reads the output any more: end quietly, by the signal a Unix filter ends by.
[[noreturn]] void end_like_a_filter_on_a_closed_pipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

// Ends a run whose output went to `out`: a failed write is a failure, reported like any
// other, except on a closed pipe; otherwise the run ends with `status`.
int finish_output(quellmar::tools::OutputSink& out, int status) {
    if (auto flushed = out.flush(); !flushed) {
        if (flushed.error().raw_os_error() == EPIPE)
            end_like_a_filter_on_a_closed_pipe();
        return report_failure(
            ErrorChain::msg(fmt::format("failed to write output: {}", flushed.error().text())));
    }
    return status;
}

// The whole run; main() only adds the report of an allocation failure that no operation
// caught on its way out.
int run_posecat(int argc, char** argv) {
    quellmar::tools::keep_freed_memory_for_reuse();
    quellmar::platform::logging::init_from_env();
    // Writes to a closed pipe fail with EPIPE instead of killing the process, so that a
    // failure report or log record that cannot be written never changes the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    quellmar::platform::raise_open_file_limit();

    const std::vector<std::string> args(argv, argv + argc);
    const auto cli = quellmar::tools::parse_cli(args);
    quellmar::tools::OutputSink out(STDOUT_FILENO);
    if (!cli) {
        // Help and version are output like the listing; a usage error goes to standard error,
        // where a failed write changes nothing.
        if (cli.error().stream == quellmar::platform::OutputStream::standard_output) {
            out.print("{}", cli.error().text);
            return finish_output(out, cli.error().exit_status);
        }
        write_all(STDERR_FILENO, cli.error().text);
        return cli.error().exit_status;
    }

    if (auto ran = quellmar::tools::run(*cli, out); !ran)
        return report_failure(ran.error());
    return finish_output(out, 0);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run_posecat(argc, argv);
    } catch (const std::bad_alloc&) {
        // Written as it stands: formatting a report could need the memory that is missing.
        static_cast<void>(
            quellmar::platform::write_all(STDERR_FILENO, quellmar::platform::kOutOfMemoryReport));
        return kFailureStatus;
    }
}
