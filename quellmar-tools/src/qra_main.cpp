#include "heap_reuse.hpp"
#include "output_sink.hpp"
#include "program_output.hpp"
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

namespace logging = quellmar::platform::logging;

// Someone inspecting content wants to see the archives that were skipped and why, so warnings
// are shown unless QRA_LOG says otherwise.
constexpr logging::LogEnvironment kQraLogEnvironment{
    .filter_variable = "QRA_LOG",
    .style_variable = "QRA_LOG_STYLE",
    .default_level = logging::Level::Warn,
};

// The whole run; main() only adds the report of an allocation failure that no operation
// caught on its way out.
int run_qra(int argc, char** argv) {
    quellmar::tools::keep_freed_memory_for_reuse();
    logging::init_from_env(kQraLogEnvironment);
    // Writes to a closed pipe fail with EPIPE instead of killing the process, so that a
    // failure report or log record that cannot be written never changes the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (ulimit -f) fails with EFBIG, like a full disk, instead
    // of killing the process: the temporary file is removed and the run reports it.
    std::signal(SIGXFSZ, SIG_IGN);
    quellmar::platform::raise_open_file_limit();

    const std::vector<std::string> args(argv, argv + argc);
    const auto cli = quellmar::tools::parse_qra_cli(args);
    if (!cli) {
        // Help and version are output like a listing; a usage error goes to standard error,
        // where a failed write changes nothing.
        if (cli.error().stream == quellmar::cli::OutputStream::standard_output)
            return quellmar::tools::print_answer(cli.error().text, cli.error().exit_status);
        static_cast<void>(quellmar::platform::write_all(STDERR_FILENO, cli.error().text));
        return cli.error().exit_status;
    }

    // A listing can run for seconds: the first write that fails ends the run at once.
    quellmar::tools::OutputSink out(STDOUT_FILENO, quellmar::tools::stop_on_failed_output);
    const auto ran = quellmar::tools::run_qra(*cli, out);
    if (!ran) {
        // The rows written before the failure come first, and whatever happens to them, the
        // failure is what the run reports.
        out.forget_failure_handler();
        static_cast<void>(out.flush());
        return quellmar::tools::report_run_failure(ran.error());
    }
    return quellmar::tools::finish_output(out, *ran);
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
