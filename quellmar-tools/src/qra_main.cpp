#include "heap_reuse.hpp"
#include "output_sink.hpp"
#include "qra_cli.hpp"
#include "qra_run.hpp"
#include "qra_text.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/open_file_limit.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/write_all.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quellmar::platform::ErrorChain;
namespace logging = quellmar::platform::logging;

// Someone inspecting content wants to see the archives that were skipped and why, so warnings
// are shown unless QRA_LOG says otherwise.
constexpr logging::LogEnvironment kQraLogEnvironment{
    .filter_variable = "QRA_LOG",
    .style_variable = "QRA_LOG_STYLE",
    .default_level = logging::Level::Warn,
};

// Nobody reads the output any more: end quietly, by the signal a Unix filter ends by.
[[noreturn]] void end_like_a_filter_on_a_closed_pipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

// The whole run; main() only adds the report of an allocation failure that no operation
// caught on its way out.
int run_qra(int argc, char** argv) {
    quellmar::tools::keep_freed_memory_for_reuse();
    logging::init_from_env(kQraLogEnvironment);
    // Writes to a closed pipe fail with EPIPE instead of killing the process, so that a
    // failure report or log record that cannot be written never changes the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    quellmar::platform::raise_open_file_limit();

    const std::vector<std::string> args(argv, argv + argc);
    const auto cli = quellmar::tools::parse_qra_cli(args);
    if (!cli) {
        const bool to_stdout =
            cli.error().stream == quellmar::platform::OutputStream::standard_output;
        quellmar::tools::OutputSink answer(to_stdout ? STDOUT_FILENO : STDERR_FILENO);
        answer.print("{}", cli.error().text);
        (void)answer.flush();
        return cli.error().exit_status;
    }

    quellmar::tools::OutputSink out(STDOUT_FILENO);
    const auto ran = quellmar::tools::run_qra(*cli, out);
    auto flushed = out.flush();
    if (!ran) {
        quellmar::tools::report_failure(ran.error());
        return quellmar::tools::kStatusFailed;
    }
    if (!flushed) {
        if (flushed.error().raw_os_error() == EPIPE)
            end_like_a_filter_on_a_closed_pipe();
        quellmar::tools::report_failure(
            ErrorChain::msg(fmt::format("failed to write output: {}", flushed.error().text())));
        return quellmar::tools::kStatusFailed;
    }
    return *ran;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run_qra(argc, argv);
    } catch (const std::bad_alloc&) {
        // Written as it stands: formatting a report could need the memory that is missing.
        static_cast<void>(
            quellmar::platform::write_all(STDERR_FILENO, quellmar::platform::kOutOfMemoryReport));
        return quellmar::tools::kStatusFailed;
    }
}
