#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "cli.hpp"
#include "output_sink.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/open_file_limit.hpp"
#include "run.hpp"

namespace {

using quellmar::platform::ErrorChain;

constexpr int kFailureStatus = 1;

// One attempt; when the stream cannot be written there is nobody left to tell.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

int report_failure(const ErrorChain& error) {
    write_all(STDERR_FILENO, quellmar::platform::render_failure_report(error));
    return kFailureStatus;
}

} // namespace

int main(int argc, char** argv) {
    quellmar::platform::logging::init_from_env();
    // A closed pipe downstream ends the process quietly, as it does for every Unix filter,
    // even when the parent left SIGPIPE ignored.
    std::signal(SIGPIPE, SIG_DFL);
    quellmar::platform::raise_open_file_limit();

    const std::vector<std::string> args(argv, argv + argc);
    const auto cli = quellmar::tools::parse_cli(args);
    if (!cli) {
        const bool to_stdout = cli.error().stream == quellmar::platform::OutputStream::standard_output;
        write_all(to_stdout ? STDOUT_FILENO : STDERR_FILENO, cli.error().text);
        return cli.error().exit_status;
    }

    quellmar::tools::OutputSink out(STDOUT_FILENO);
    if (auto ran = quellmar::tools::run(*cli, out); !ran) return report_failure(ran.error());
    if (auto flushed = out.flush(); !flushed)
        return report_failure(
            ErrorChain::msg(fmt::format("failed to write output: {}", flushed.error().text())));
    return 0;
}
