// SPDX-License-Identifier: MIT
// qra mount and qra unmount: the library's file system of the resolved content, served in the
// background once it is mounted, or attached with --foreground.
#include "common/mount.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/mount/content_reader.hpp"
#include "quellmar/mount/file_system.hpp"
#include "quellmar/mount/view.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/platform/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {

namespace {

namespace logging = platform::logging;

// Where the serving process reports what it meets: standard error in the foreground, the
// system log once it has left the terminal.
std::atomic<bool> report_to_syslog{false};

// Between two links of the report that the serving process sends back.
constexpr char kLinkEnd = '\x1f';

void report(const std::string& problem) {
    if (report_to_syslog)
        ::syslog(LOG_ERR, "%s", problem.c_str());
    else
        logging::log("qra::mount", logging::Level::Error, "{}", problem);
}

void write_summary(const QraCli& cli, const mount::ResolvedView& view, unsigned threads, long pid,
                   OutputSink& out) {
    const std::string path = platform::display_path(cli.paths.front());
    const std::string mountpoint = platform::display_path(cli.paths.back());
    if (cli.json) {
        std::string line = R"({"schema":1,"path":)";
        platform::append_json_string(line, path);
        line += R"(,"mountpoint":)";
        platform::append_json_string(line, mountpoint);
        fmt::format_to(std::back_inserter(line),
                       R"(,"archives":{},"files":{},"folders":{},"raw":{},"threads":{},)"
                       R"("cache_size":{},"pid":{}}})",
                       view.archives().size(), view.table().size(), view.folders(), view.raw(),
                       threads, cli.cache_size, pid);
        out.print("{}\n", line);
    } else {
        out.print("mounted {} on {}: {} in {}\n", escaped_text(path), escaped_text(mountpoint),
                  counted(view.table().size(), "file"), counted(view.folders(), "folder"));
    }
}

// Leaves the terminal: a new session, and the standard streams on /dev/null, so that whoever
// waits for the output of the run that mounted sees its end.
void detach() {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }
    ::openlog("qra", LOG_PID, LOG_USER);
    report_to_syslog = true;
}

} // namespace

tl::expected<int, platform::ErrorChain> run_qra_mount(const QraCli& cli, OutputSink& out) {
    auto content = mount_content(cli.paths.front(), {.whole_index = true});
    if (!content)
        return tl::unexpected(std::move(content.error()));
    const unsigned threads = cli.threads.value_or(platform::default_workers());
    auto view = mount::ResolvedView::build(*content, {.raw = cli.raw, .jobs = threads});
    if (!view)
        return tl::unexpected(std::move(view.error()));
    (*view)->set_report(report);
    mount::ContentReader reader(**view, {.cache_size = cli.cache_size, .report = report});
    const mount::FileSystemOptions options{
        .threads = threads,
        .fuse_options = cli.fuse_options,
        .source_name = "qra:" + platform::display_path(cli.paths.front()),
        // A mount writes no file that the handlers of program_main would have to remove.
        .end_on_signals = true};
    if (cli.foreground) {
        auto file_system = mount::FileSystem::mount(**view, reader, cli.paths.back(), options);
        if (!file_system)
            return tl::unexpected(std::move(file_system.error()));
        write_summary(cli, **view, threads, static_cast<long>(::getpid()), out);
        if (auto flushed = out.flush(); !flushed)
            return tl::unexpected(platform::ErrorChain::from_links("failed to write the summary",
                                                                   {flushed.error().text()}));
        if (auto served = (*file_system)->serve(); !served)
            return tl::unexpected(std::move(served.error()));
        return kStatusDone;
    }
    // A child mounts and serves; it tells this process, through a pipe, that the mount is in
    // place (a zero byte) or why it could not be made (the report's lines), so that the run
    // ends with status 0 only once the mount serves, and with nothing mounted otherwise.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return tl::unexpected(platform::ErrorChain::from_links(
            "failed to start serving the mount", {platform::IoError::from_errno(errno).text()}));
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        return tl::unexpected(platform::ErrorChain::from_links(
            "failed to start serving the mount", {platform::IoError::from_errno(error).text()}));
    }
    if (child == 0) {
        // Nothing of the parent's run is the child's to finish: it ends by _exit alone.
        ::close(ready[0]);
        const auto tell = [&](const platform::ErrorChain& error) {
            std::string said = error.message();
            for (const std::string& cause : error.causes()) {
                said += kLinkEnd;
                said += cause;
            }
            const char* at = said.data();
            for (std::size_t left = said.size(); left > 0;) {
                const ssize_t wrote = ::write(ready[1], at, left);
                if (wrote <= 0)
                    break;
                at += wrote;
                left -= static_cast<std::size_t>(wrote);
            }
        };
        // Once the loop has answered the kernel's first request, the mount serves.
        std::atomic<bool> told{false};
        mount::FileSystemOptions serving = options;
        serving.on_serving = [&] {
            const char byte = 0;
            if (!told.exchange(true)) {
                (void)::write(ready[1], &byte, 1);
                ::close(ready[1]);
            }
        };
        auto file_system = mount::FileSystem::mount(**view, reader, cli.paths.back(), serving);
        if (!file_system) {
            tell(file_system.error());
            ::_exit(1);
        }
        detach();
        auto served = (*file_system)->serve();
        if (!served && !told.exchange(true))
            tell(served.error());
        file_system->reset();
        ::_exit(served ? 0 : 1);
    }
    ::close(ready[1]);
    std::string said;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(got));
        if (said.front() == '\0')
            break;
    }
    ::close(ready[0]);
    if (!said.empty() && said.front() == '\0') {
        write_summary(cli, **view, threads, static_cast<long>(child), out);
        return kStatusDone;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::string> links;
    for (std::size_t start = 0; start < said.size();) {
        const std::size_t end = said.find(kLinkEnd, start);
        links.push_back(said.substr(start, end - start));
        start = end == std::string::npos ? said.size() : end + 1;
    }
    if (links.empty())
        links = {fmt::format("failed to mount on {}", platform::display_path(cli.paths.back())),
                 "the serving process ended before it mounted"};
    std::string first = std::move(links.front());
    links.erase(links.begin());
    return tl::unexpected(platform::ErrorChain::from_links(std::move(first), std::move(links)));
}

tl::expected<int, platform::ErrorChain> run_qra_unmount(const QraCli& cli, OutputSink&) {
    if (auto unmounted = mount::unmount(cli.paths.front()); !unmounted)
        return tl::unexpected(std::move(unmounted.error()));
    return kStatusDone;
}

} // namespace quellmar::tools
