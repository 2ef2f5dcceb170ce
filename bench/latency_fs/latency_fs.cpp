// SPDX-License-Identifier: MIT
// latency_fs: mounts a directory read-only through FUSE and waits a fixed time before serving
// each request that a network share would answer with a round trip, so that posecat's first
// run on a share can be measured on one machine. Reads are positioned reads of the underlying
// file without direct I/O, so the kernel's page cache and readahead work as they do on a
// share; many requests are served at once, as a share serves them.
#define FUSE_USE_VERSION 314

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Serves requests by repeating them on the source directory after a delay. main parses the
// arguments, opens the source and fills g_share, and serve then mounts and runs the libfuse loop,
// whose worker threads only read g_share and so need no lock. Handlers that take a path resolve it
// against the source descriptor. Opening a file or directory leaves a descriptor or a DIR pointer
// in fi->fh, which the later read, list and release requests take from there. Exit status 2 means
// a bad command line, 1 a failure after that.
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

constexpr std::string_view kUsage =
    R"(Usage: latency_fs [--latency-us N] [--threads N] [--foreground] SOURCE MOUNTPOINT

Mounts the directory SOURCE read-only at MOUNTPOINT and waits N microseconds (default 200)
before serving each lookup, attribute query (getattr), open, read, opendir and readdir, as a
network share answers each of them with a round trip. Releases, readlink and statfs are
served at once; every write-like request fails with EROFS.

Options:
  --latency-us N   the wait before each delayed request, in microseconds (default 200)
  --threads N      requests served at once: worker threads, and the kernel's limit on
                   background requests such as readahead (default 64)
  --foreground     stay in the foreground instead of detaching once mounted
  --help           print this text

Names and attributes stay in the kernel's caches for 60 s, as an NFS client keeps them; file
data stays in the page cache for as long as the mount lives. A fresh mount starts with nothing
cached. Unmount with: fusermount3 -u MOUNTPOINT
)";

struct Options {
    // These defaults are also written out in kUsage; change both together.
    unsigned latency_us = 200;
    unsigned threads = 64;
    bool foreground = false;
    std::string source;
    std::string mount_point;
};

// What every request handler reads: set once before the loop starts.
struct Share {
    int source_fd = -1;
    std::chrono::microseconds latency{};
    unsigned threads = 0;
};

Share g_share;

// Blocks only the worker thread that serves the request, so waits overlap: 64 threads at 200 µs
// allow at most 320,000 delayed requests per second.
void wait_round_trip() {
    if (g_share.latency.count() > 0)
        std::this_thread::sleep_for(g_share.latency);
}

// FUSE paths start with '/'; the underlying file is found relative to the source directory.
const char* relative(const char* path) {
    // "/a/b" becomes "a/b" and "/" becomes ".". With the slash left on, the *at calls would ignore
    // the source descriptor and look in the real root; an empty path would fail with ENOENT.
    while (*path == '/')
        ++path;
    return *path == '\0' ? "." : path;
}

// libfuse expects errors as negated errno values. Call this straight after the failing call,
// before anything else can overwrite errno.
int fail_with_errno() {
    return -errno;
}

void* share_init(fuse_conn_info* conn, fuse_config* config) {
    // The kernel's default of 12 background requests would serialise its readahead.
    conn->max_background = g_share.threads;
    // Three quarters of the background limit: 48 for 64 threads.
    conn->congestion_threshold = g_share.threads * 3 / 4;
    // Masking with capable asks only for what the running kernel offers.
    conn->want |= conn->capable & (FUSE_CAP_ASYNC_READ | FUSE_CAP_PARALLEL_DIROPS);
    // Passes on the inode numbers of the source files instead of ones made up by libfuse.
    config->use_ino = 1;
    config->entry_timeout = 60.0;
    config->attr_timeout = 60.0;
    // Failed lookups are remembered as well, so probing again for a missing name within a minute
    // costs no round trip.
    config->negative_timeout = 60.0;
    config->kernel_cache = 1; // the source does not change under the mount
    config->direct_io = 0;
    return nullptr;
}

int share_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    wait_round_trip();
    // An open file is queried through its descriptor, anything else by path. Links are not
    // followed, so a symlink is described as itself and the kernel resolves it through readlink.
    const int result = fi != nullptr
                           ? fstat(static_cast<int>(fi->fh), st)
                           : fstatat(g_share.source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : fail_with_errno();
}

int share_readlink(const char* path, char* buffer, std::size_t size) {
    if (size == 0)
        return -EINVAL;
    // readlinkat adds no terminator, so one byte is held back for it; a size of 0 would make size
    // - 1 wrap. A target too long for the buffer is cut: "abcdef" with size 5 gives "abcd".
    const ssize_t length = readlinkat(g_share.source_fd, relative(path), buffer, size - 1);
    if (length < 0)
        return fail_with_errno();
    buffer[length] = '\0';
    return 0;
}

int share_open(const char* path, fuse_file_info* fi) {
    // Refused before the wait, so these opens cost no delay. O_TRUNC is checked separately because
    // it can accompany O_RDONLY.
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0)
        return -EROFS;
    wait_round_trip();
    const int fd = openat(g_share.source_fd, relative(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_with_errno();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int share_read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    wait_round_trip();
    // pread carries its own offset, so several threads can read through one descriptor without
    // disturbing a shared file position. At the end of the file it returns fewer bytes, or 0,
    // which is passed on as it is.
    const ssize_t length = pread(static_cast<int>(fi->fh), buffer, size, offset);
    return length >= 0 ? static_cast<int>(length) : fail_with_errno();
}

// Comes once for each successful open, after the last use of the handle, and so balances the
// openat in share_open.
int share_release(const char*, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int share_statfs(const char*, struct statvfs* st) {
    return fstatvfs(g_share.source_fd, st) == 0 ? 0 : fail_with_errno();
}

int share_opendir(const char* path, fuse_file_info* fi) {
    wait_round_trip();
    const int fd = openat(g_share.source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail_with_errno();
    // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours
    // to close.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        // Saved first because close may change errno.
        const int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(dir);
    return 0;
}

// The whole listing in one call (offsets 0): libfuse keeps it and hands it out in pieces.
int share_readdir(const char*, void* listing, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
                  fuse_readdir_flags) {
    wait_round_trip();
    DIR* dir = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
    // Each call lists from the start, so a handle read a second time must be rewound or it would
    // give an empty listing.
    rewinddir(dir);
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        // Only the inode number and the file type are filled in. An entry of unknown type gets no
        // type bits, and full attributes come through getattr.
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(listing, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return -ENOMEM;
    }
    return errno == 0 ? 0 : fail_with_errno();
}

int share_releasedir(const char*, fuse_file_info* fi) {
    closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
    return 0;
}

// Answers without the wait. Asking for write access is refused whatever the permissions of the
// source file are.
int share_access(const char* path, int mode) {
    if ((mode & W_OK) != 0)
        return -EROFS;
    return faccessat(g_share.source_fd, relative(path), mode, AT_SYMLINK_NOFOLLOW) == 0
               ? 0
               : fail_with_errno();
}

// Every request that would change something.
int refuse_path(const char*) {
    return -EROFS;
}
// The refusing handlers differ only in signature, since each slot of fuse_operations has its own
// function type; those with the same signature share one, as unlink and rmdir do.
int refuse_path_mode(const char*, mode_t) {
    return -EROFS;
}
int refuse_mknod(const char*, mode_t, dev_t) {
    return -EROFS;
}
int refuse_two_paths(const char*, const char*) {
    return -EROFS;
}
int refuse_rename(const char*, const char*, unsigned) {
    return -EROFS;
}
int refuse_chmod(const char*, mode_t, fuse_file_info*) {
    return -EROFS;
}
int refuse_chown(const char*, uid_t, gid_t, fuse_file_info*) {
    return -EROFS;
}
int refuse_truncate(const char*, off_t, fuse_file_info*) {
    return -EROFS;
}
int refuse_write(const char*, const char*, std::size_t, off_t, fuse_file_info*) {
    return -EROFS;
}
int refuse_create(const char*, mode_t, fuse_file_info*) {
    return -EROFS;
}
int refuse_setxattr(const char*, const char*, const char*, std::size_t, int) {
    return -EROFS;
}
int refuse_removexattr(const char*, const char*) {
    return -EROFS;
}
int refuse_utimens(const char*, const timespec*, fuse_file_info*) {
    return -EROFS;
}
int refuse_fallocate(const char*, int, off_t, off_t, fuse_file_info*) {
    return -EROFS;
}
ssize_t refuse_copy_file_range(const char*, fuse_file_info*, off_t, const char*, fuse_file_info*,
                               off_t, std::size_t, int) {
    return -EROFS;
}

fuse_operations share_operations() {
    // Zeroed first, so a slot not assigned below is null and libfuse applies its own default for
    // that request.
    fuse_operations ops{};
    ops.init = share_init;
    ops.getattr = share_getattr;
    ops.readlink = share_readlink;
    ops.open = share_open;
    ops.read = share_read;
    ops.release = share_release;
    ops.statfs = share_statfs;
    ops.opendir = share_opendir;
    ops.readdir = share_readdir;
    ops.releasedir = share_releasedir;
    ops.access = share_access;
    ops.mknod = refuse_mknod;
    ops.mkdir = refuse_path_mode;
    ops.unlink = refuse_path;
    ops.rmdir = refuse_path;
    ops.symlink = refuse_two_paths;
    ops.rename = refuse_rename;
    ops.link = refuse_two_paths;
    ops.chmod = refuse_chmod;
    ops.chown = refuse_chown;
    ops.truncate = refuse_truncate;
    ops.write = refuse_write;
    ops.create = refuse_create;
    ops.setxattr = refuse_setxattr;
    ops.removexattr = refuse_removexattr;
    ops.utimens = refuse_utimens;
    ops.fallocate = refuse_fallocate;
    ops.copy_file_range = refuse_copy_file_range;
    return ops;
}

std::optional<unsigned> parse_count(std::string_view text, unsigned max) {
    unsigned value = 0;
    // The whole text has to be digits: "200us" stops early, "-5" and an empty text do not parse,
    // and a number too large for unsigned is reported as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

struct Parsed {
    std::optional<Options> options;
    std::string error; // empty with options, or when --help was asked
};

// Has three outcomes: options, an error text, or neither when help was asked. Arguments are taken
// in order, so help returns at once, without looking at what follows, and a repeated option keeps
// its last value.
Parsed parse_arguments(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return {};
        if (arg == "--foreground" || arg == "-f") {
            options.foreground = true;
        } else if (arg == "--latency-us" || arg == "--threads") {
            if (i + 1 == argc)
                return {std::nullopt, std::string(arg) + " needs a value"};
            // Consumes the next argument whatever it looks like, so "--threads --foreground" is
            // reported as an invalid value.
            const std::string_view value = argv[++i];
            const bool latency = arg == "--latency-us";
            // The caps are 10 seconds of latency and 1024 threads. Zero latency is accepted and
            // turns the wait off; zero threads is rejected because nothing would be served.
            const auto count = parse_count(value, latency ? 10'000'000 : 1024);
            if (!count || (!latency && *count == 0))
                return {std::nullopt,
                        "invalid value for " + std::string(arg) + ": " + std::string(value)};
            (latency ? options.latency_us : options.threads) = *count;
        } else if (arg.starts_with("-") && arg != "-") {
            return {std::nullopt, "unknown option " + std::string(arg)};
        } else {
            // A lone "-" also lands here and counts as a path.
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2)
        return {std::nullopt, "expected SOURCE and MOUNTPOINT"};
    options.source = paths[0];
    options.mount_point = paths[1];
    return {options, {}};
}

// Every file open through the mount holds one underlying file open here, and posecat keeps
// thousands of archives open: the common soft limit of 1024 would fail their opens.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. If this fails,
        // the mount still runs with the old limit.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Mounts, detaches unless asked to stay, and serves until unmounted or signalled.
int serve(const Options& options) {
    const std::string fsname = "-ofsname=latency_fs:" + options.source;
    // With ro the kernel itself turns away most writes; the refusing handlers answer those that
    // still arrive.
    const char* fuse_argv[] = {"latency_fs", "-oro,subtype=latency_fs", fsname.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
    const fuse_operations ops = share_operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (fs == nullptr)
        return kFailureStatus;
    // Stays a failure until the loop ends cleanly, so each earlier step that fails falls through
    // to the cleanup, which undoes only what was set up, in reverse order.
    int status = kFailureStatus;
    if (fuse_mount(fs, options.mount_point.c_str()) == 0) {
        fuse_session* session = fuse_get_session(fs);
        // Detaching comes after mounting, so a mount error still reaches the terminal and the exit
        // status, and before the loop, because a fork carries over only the calling thread.
        if (fuse_daemonize(options.foreground ? 1 : 0) == 0 &&
            fuse_set_signal_handlers(session) == 0) {
            // Waits of a few hundred microseconds: the default slack of 50 µs would blur them.
            // The worker threads inherit it.
            prctl(PR_SET_TIMERSLACK, 1UL);
            fuse_loop_config* loop = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(loop, options.threads);
            // Keeping as many idle threads as the maximum stops workers from being ended and
            // started again between bursts, which would add noise to the measured times.
            fuse_loop_cfg_set_idle_threads(loop, options.threads);
            // libfuse also returns nonzero when a signal ended the loop, so in the foreground
            // Ctrl+C gives status 1 and an ordinary unmount gives 0.
            status = fuse_loop_mt(fs, loop) == 0 ? 0 : kFailureStatus;
            fuse_loop_cfg_destroy(loop);
            fuse_remove_signal_handlers(session);
        }
        fuse_unmount(fs);
    }
    fuse_destroy(fs);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const Parsed parsed = parse_arguments(argc, argv);
    if (!parsed.options) {
        if (parsed.error.empty()) {
            // The view covers a whole string literal, so data() is null-terminated and can be
            // passed as a C string.
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        std::fprintf(stderr, "latency_fs: %s\n\n%s", parsed.error.c_str(), kUsage.data());
        return kUsageStatus;
    }
    const Options& options = *parsed.options;
    // Opened before serve detaches, which changes the working directory to the root; a relative
    // SOURCE is resolved here and never again.
    g_share.source_fd = open(options.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_share.source_fd < 0) {
        std::perror(("latency_fs: " + options.source).c_str());
        return kFailureStatus;
    }
    raise_open_file_limit();
    // Must be set before serve, since the handlers, share_init among them, read these values once
    // the loop runs.
    g_share.latency = std::chrono::microseconds(options.latency_us);
    g_share.threads = options.threads;
    return serve(options);
}
