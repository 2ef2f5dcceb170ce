#include "cli.hpp"
#include "heap_reuse.hpp"
#include "output_sink.hpp"
#include "program_output.hpp"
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

using quellmar::tools::finish_output;
using quellmar::tools::kFailureStatus;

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
        if (cli.error().stream == quellmar::cli::OutputStream::standard_output) {
            out.print("{}", cli.error().text);
            return finish_output(out, cli.error().exit_status);
        }
        // When standard error cannot be written there is nobody left to tell.
        static_cast<void>(quellmar::platform::write_all(STDERR_FILENO, cli.error().text));
        return cli.error().exit_status;
    }

    if (auto ran = quellmar::tools::run(*cli, out); !ran)
        return quellmar::tools::report_run_failure(ran.error());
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
