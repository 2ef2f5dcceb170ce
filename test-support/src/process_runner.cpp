// SPDX-License-Identifier: MIT
#include "quellmar/test_support/process_runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quellmar::test_support {

namespace {

// Both ends close on exec. The copies that dup2 makes in the child lack that flag, so the program
// keeps only its standard streams.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

// A pseudo-terminal whose slave side passes bytes through unchanged (no "\r" added before a
// line feed); both ends close on exec.
void make_terminal(int& master, int& slave, unsigned short columns) {
    // Zero columns leave the terminal's size unset.
    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master, &slave, nullptr, nullptr, columns > 0 ? &size : nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
}

// Reads the pipes and the terminal until all are closed (a terminal's master reads EIO once
// the child is gone), so that no child stream can block.
void drain(int out_fd, int err_fd, int terminal_fd, const ProcessOptions& options,
           ProcessResult& result) {
    // With no text to wait for, this starts true and the search below never runs.
    bool triggered = !options.when_stderr_holds;
    // poll skips negative descriptors, so an absent stream keeps its slot and the indices match
    // those of the sinks.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {terminal_fd, POLLIN, 0}};
    std::string* sinks[3] = {&result.out, &result.err, &result.terminal};
    int open = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0) + (terminal_fd >= 0 ? 1 : 0);
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 3; ++i) {
            // A hang-up or an error also sets revents; the read below then tells how the stream
            // ended.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                // Searches all of stderr so far, not just the new piece, so that a text split over
                // two reads is still found. The action runs on this thread, and no stream is read
                // until it returns.
                if (!triggered &&
                    result.err.find(options.when_stderr_holds->text) != std::string::npos) {
                    triggered = true;
                    options.when_stderr_holds->action();
                }
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // Takes the closed stream out of later polls. Any read error other than EINTR ends
                // a stream just as its end does.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Whether a user who is neither the owner nor in the group can run the program: every folder
// above it lets others pass, and the file lets them execute it.
bool others_can_run(const std::filesystem::path& program) {
    // A relative path would run out of parents before the root.
    const std::filesystem::path absolute = std::filesystem::absolute(program);
    for (std::filesystem::path at = absolute;; at = at.parent_path()) {
        struct stat status {};
        // The same bit means execute for the file and search for a folder. The root is tested too,
        // before the loop ends there.
        if (::stat(at.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
            return false;
        if (at == at.root_path())
            return true;
    }
}

// The folders of the copies below, removed when the test program ends.
std::vector<std::filesystem::path>& copy_folders() {
    static std::vector<std::filesystem::path> folders;
    return folders;
}

// Runs at exit, so a folder that cannot be removed is passed over in silence.
void remove_copies() {
    std::error_code ignored;
    for (const std::filesystem::path& folder : copy_folders())
        std::filesystem::remove_all(folder, ignored);
}

// A program that an unprivileged child can run: the program itself, or, when the checkout lies
// in a folder that others cannot enter (one made by mktemp -d, a home of mode 0700), a copy in
// a folder of its own under /tmp that anyone may enter. The binaries link the project's
// libraries statically, so the file alone runs.
std::filesystem::path runnable_by_others(const std::filesystem::path& program) {
    // One copy for each program path serves all later calls of this process.
    static std::map<std::filesystem::path, std::filesystem::path> copies;
    if (others_can_run(program))
        return program;
    if (const auto found = copies.find(program); found != copies.end())
        return found->second;
    // mkdtemp replaces the X's in place, so the string must be writable.
    std::string folder = "/tmp/quellmar-child-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // The call to copy_folders builds the static list before the handler is registered. Exit
    // undoes the two in reverse order, so the list still exists when remove_copies runs.
    if (copy_folders().empty())
        std::atexit(remove_copies);
    // Recorded before the copy is made, so that a failed copy still leaves nothing behind.
    copy_folders().emplace_back(folder);
    const std::filesystem::path copy = std::filesystem::path(folder) / program.filename();
    std::filesystem::copy_file(program, copy);
    // mkdtemp makes the folder with mode 0700, which would keep the other user out.
    constexpr auto kAnyoneMayRun = static_cast<std::filesystem::perms>(0755);
    std::filesystem::permissions(folder, kAnyoneMayRun);
    std::filesystem::permissions(copy, kAnyoneMayRun);
    copies.emplace(program, copy);
    return copy;
}

} // namespace

// Prepares streams, arguments and environment, forks, then collects the output before it waits for
// the child. A child that could not be set up or executed shows as exit status 127.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options) {
    // A descriptor of -1 means that the stream does not exist; the closes below and drain rely on
    // it.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int terminal_master = -1;
    int terminal_slave = -1;
    if (options.stdout_on_terminal || options.stderr_on_terminal)
        make_terminal(terminal_master, terminal_slave, options.terminal_columns);
    if (!options.stdout_file && !options.stdout_on_terminal)
        make_pipe(out_pipe);
    if (!options.stderr_on_terminal)
        make_pipe(err_pipe);
    // Closed before the child starts, so that its first write already finds no reader.
    if (options.close_stdout_reader && out_pipe[0] >= 0) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }

    // Only the name that the program sees changes with argv0; the file executed stays the same.
    std::vector<std::string> argv_text{options.argv0.value_or(program.string())};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must not change from here on. The arrays are built
    // before the fork because the child of a process with several threads must not allocate.
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child gets these variables alone and inherits none from the test program.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : options.env)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Only root can change user; under any other user the child runs as that user.
    const bool as_nobody = options.unprivileged && ::geteuid() == 0;
    // Settled before the fork, since copying allocates and the list of copies must be kept in the
    // parent.
    const std::filesystem::path executable = as_nobody ? runnable_by_others(program) : program;
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves by _exit throughout: exit would run the parent's handlers, among them
    // remove_copies, and flush its buffered output a second time.
    if (pid == 0) {
        if (options.stdout_file) {
            // Opened without O_CREAT or O_TRUNC, so the file must exist and keeps its old content
            // beyond what is written.
            const int fd = ::open(options.stdout_file->c_str(), O_WRONLY);
            if (fd < 0)
                ::_exit(127);
            ::dup2(fd, STDOUT_FILENO);
        } else {
            ::dup2(options.stdout_on_terminal ? terminal_slave : out_pipe[1], STDOUT_FILENO);
        }
        ::dup2(options.stderr_on_terminal ? terminal_slave : err_pipe[1], STDERR_FILENO);
        // Lowers the soft limit alone, so the program may raise it again up to the hard one.
        if (options.open_files_soft_limit) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = *options.open_files_soft_limit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Sets both limits, so an unprivileged program cannot raise them; it also overrides the
        // soft limit above if both are given.
        if (options.open_files_limit) {
            const rlimit limit{*options.open_files_limit, *options.open_files_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
        }
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(127);
        }
        if (as_nobody) {
            constexpr uid_t kNobody = 65534;
            // The user goes last, because after setuid the process may no longer change its
            // groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(127);
        }
        if (options.file_size_limit) {
            // An ignored signal stays ignored across execve.
            ::signal(SIGXFSZ, SIG_IGN);
            // Past this size a write fails with EFBIG, as the signal is ignored.
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(127);
        }
        // Signals that the test program ignores would stay ignored in the new program.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            ::signal(signal, SIG_DFL);
        // The signal mask also survives execve, so signals blocked in the calling thread would
        // never reach the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A pending alarm survives execve.
        if (options.time_limit_seconds)
            ::alarm(*options.time_limit_seconds);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // While the parent holds a write end, the pipe never reports its end and drain would wait
    // forever.
    if (out_pipe[1] >= 0)
        ::close(out_pipe[1]);
    if (err_pipe[1] >= 0)
        ::close(err_pipe[1]);
    if (terminal_slave >= 0)
        ::close(terminal_slave);
    if (options.close_stderr_reader && err_pipe[0] >= 0) {
        ::close(err_pipe[0]);
        // Tells drain that there is no stderr to read.
        err_pipe[0] = -1;
    }

    ProcessResult result;
    std::thread action;
    // Runs on its own thread so that drain goes on emptying the pipes meanwhile.
    if (options.while_running)
        action = std::thread([&] { options.while_running(pid); });
    drain(out_pipe[0], err_pipe[0], terminal_master, options, result);
    // Joined before waitpid: until the child is reaped its pid cannot be reused, so the action
    // never signals a stranger.
    if (action.joinable())
        action.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit and a signal exclude each other; the field that does not apply keeps its initial
    // value.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Tries 1 MiB, 2 MiB and so on, starting a new child each time. The search has no upper bound, so
// the program must exit with 0 for --version once it has enough memory.
unsigned long least_address_space_to_start(const std::filesystem::path& program,
                                           const ProcessOptions& options) {
    for (unsigned long megabytes = 1;; ++megabytes) {
        ProcessOptions limited = options;
        // The shift turns mebibytes into bytes: 3 becomes 3145728. It replaces any limit that the
        // caller set.
        limited.address_space_limit = megabytes << 20;
        if (run_process(program, {"--version"}, limited).exit_status == 0)
            return megabytes;
    }
}

ProcessOptions child_options() {
    ProcessOptions options;
    // run_process passes on nothing by itself, so the sanitizer settings and PATH are copied here;
    // a variable that is not set is left out.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
        if (const char* value = std::getenv(name))
            options.env[name] = value;
    return options;
}

std::string with_placeholders(std::string text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
    // The search resumes after the inserted value, so a value that contains its own name is not
    // expanded again: X as aXb turns X-X into aXb-aXb. Later pairs do see the values inserted by
    // earlier ones.
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

} // namespace quellmar::test_support
