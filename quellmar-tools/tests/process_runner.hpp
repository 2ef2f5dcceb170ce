#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellmar::tools::testing_support {

// The smallest address space, in MiB, in which qra can be loaded at all: below it the loader
// fails before main runs. The limit sweeps start there.
inline constexpr unsigned long kLeastAddressSpaceMiB = 6;

// How to start a child process.
struct ProcessOptions {
    std::optional<std::string> argv0{};                 // default: the program path
    std::map<std::string, std::string> env{};           // the child's whole environment
    std::optional<std::filesystem::path> stdout_file{}; // write standard output there
    bool close_stdout_reader = false;                   // standard output is a pipe nobody reads
    bool close_stderr_reader = false;                   // standard error is a pipe nobody reads
    std::optional<unsigned long> open_files_soft_limit{};
    // Lowers both limits: posecat raises its soft limit to the hard one, so only this binds.
    std::optional<unsigned long> open_files_limit{};
    // Limits the child's address space (bytes), as `ulimit -v` does.
    std::optional<unsigned long> address_space_limit{};
    // When the tests run as root, the child runs as the unprivileged user nobody (65534), so
    // that file permissions bind it as they bind a user.
    bool unprivileged = false;
    // Limits the size of the files the child writes (bytes), as `ulimit -f` does, with SIGXFSZ
    // ignored: a write past it fails with EFBIG, as on a full disk.
    std::optional<unsigned long> file_size_limit{};
    // The child is killed by SIGALRM when it runs longer, so that a hang fails the test
    // instead of stalling it.
    std::optional<unsigned> time_limit_seconds{};
};

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_status = -1; // -1 when killed by a signal
    int signal = 0;
};

// Runs `program` with `args` and collects both output streams.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {});

} // namespace quellmar::tools::testing_support
