// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::test_support {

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
    // that file permissions bind it as they bind a user. A program that nobody cannot reach
    // (the checkout lies in a folder of mode 0700) runs from a copy that it can.
    bool unprivileged = false;
    // Limits the size of the files the child writes (bytes), as `ulimit -f` does, with SIGXFSZ
    // ignored: a write past it fails with EFBIG, as on a full disk.
    std::optional<unsigned long> file_size_limit{};
    // The child is killed by SIGALRM when it runs longer, so that a hang fails the test
    // instead of stalling it.
    std::optional<unsigned> time_limit_seconds{};
    // The stream is a pseudo-terminal instead of a pipe (both are the same one), in raw mode,
    // so that the bytes the child writes there arrive as written, in ProcessResult::terminal.
    bool stdout_on_terminal = false;
    bool stderr_on_terminal = false;
    // The terminal's width in columns, as a window of that size gives it; 0: none set.
    unsigned short terminal_columns = 0;
    // Runs `action` once, as soon as what the child wrote to standard error holds `text`, and
    // reads neither stream meanwhile: a child that writes more than a pipe holds after that
    // text waits until the action is done.
    struct StderrTrigger {
        std::string text;
        std::function<void()> action;
    };
    std::optional<StderrTrigger> when_stderr_holds{};
    // Runs `action(pid)` on a thread of its own while the child runs and both streams are read,
    // to stop, signal or continue it; run_process waits for the action before it returns. The
    // child starts with the default action of every signal, unblocked, as from an interactive
    // shell, whatever this process ignores.
    std::function<void(int pid)> while_running{};
};

struct ProcessResult {
    std::string out;      // empty when standard output is a terminal
    std::string err;      // empty when standard error is a terminal
    std::string terminal; // what the child wrote to its terminal
    int exit_status = -1; // -1 when killed by a signal
    int signal = 0;
};

// The options every end-to-end run starts from: the child's environment holds the sanitizers'
// settings and PATH, taken from this process, and nothing else (no logging variables).
ProcessOptions child_options();

// `text` with each placeholder ("{dir}", say) replaced by its value, wherever it occurs.
std::string with_placeholders(std::string text,
                              const std::vector<std::pair<std::string, std::string>>& values);

// Runs `program` with `args` and collects both output streams.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {});

// The least limit on the address space, in MiB, under which `program --version` runs: below
// it the kernel cannot map the program and kills it before any of its code runs, so a sweep of
// limits that tests the program's own handling of want of memory starts there.
unsigned long least_address_space_to_start(const std::filesystem::path& program,
                                           const ProcessOptions& options);

} // namespace quellmar::test_support
