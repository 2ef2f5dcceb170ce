// SPDX-License-Identifier: MIT
#define FUSE_USE_VERSION 314
#include "quellmar/mount/file_system.hpp"

#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <mutex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// Serves a fixed tree to the kernel through libfuse. mount() checks the folder and the device,
// makes a libfuse session whose user data is a Session, and mounts it; serve() runs the loop of
// threads until the mount ends and then unmounts. The loop calls the on_ functions, which find the
// Session through the request, ask the view for names and attributes or the reader for file bytes,
// and send a reply. As the tree never changes, the replies let the kernel keep what it learns.
// unmount() uses none of this and ends a mount by its path alone.
extern char** environ;

namespace quellmar::mount {

namespace {

using platform::ErrorChain;

// The content never changes while it is mounted: the kernel may keep what it was told for as
// long as the mount lives.
constexpr double kForever = 1e9;

// What libfuse says of a failure, kept for the report of the operation that failed.
std::mutex fuse_messages_mutex;
// One for the process, as libfuse's log function is; mount() empties it before an attempt, so that
// a report holds only what was said since.
std::string fuse_messages;

// libfuse's own format and arguments, as its log function receives them.
[[gnu::format(printf, 2, 0)]] void keep_fuse_message(enum fuse_log_level level, const char* format,
                                                     va_list arguments) {
    // A lower level is more severe, so this drops warnings and everything milder.
    if (level > FUSE_LOG_ERR)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    const std::lock_guard lock(fuse_messages_mutex);
    if (!fuse_messages.empty())
        fuse_messages += "; ";
    fuse_messages += message;
}

std::string take_fuse_messages() {
    const std::lock_guard lock(fuse_messages_mutex);
    return std::exchange(fuse_messages, std::string());
}

} // namespace

// Borrows the view and the reader, which must outlive it. libfuse keeps its address as user data,
// so it lives behind a unique_ptr and does not move when a FileSystem takes it over.
struct FileSystem::Session {
    const ResolvedView& view;
    ContentReader& reader;
    std::filesystem::path mountpoint;
    FileSystemOptions options;
    fuse_session* session = nullptr;
    // Tells the destructor whether to unmount; serve() clears it after unmounting by itself,
    // leave_mounted() to hand the mount on.
    bool mounted = false;
    bool opens_in_kernel = false; // set once, by the kernel's first request
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    timespec time{};

    Session(const ResolvedView& v, ContentReader& r) : view(v), reader(r) {}

    struct stat stat_of(const NodeAttributes& attributes) const {
        struct stat st {};
        st.st_ino = attributes.node;
        st.st_mode = attributes.kind == NodeKind::folder ? (S_IFDIR | 0555) : (S_IFREG | 0444);
        st.st_nlink = attributes.links;
        st.st_size = static_cast<off_t>(attributes.size);
        // In units of 512 bytes, rounded up: 0 gives 0, 1 gives 1 and 513 gives 2.
        st.st_blocks = static_cast<blkcnt_t>((attributes.size + 511) / 512);
        st.st_blksize = 4096;
        st.st_uid = uid;
        st.st_gid = gid;
        st.st_atim = st.st_mtim = st.st_ctim = time;
        return st;
    }

    fuse_entry_param entry_of(const NodeAttributes& attributes) const {
        fuse_entry_param entry{};
        entry.ino = attributes.node;
        entry.generation = 1;
        entry.attr = stat_of(attributes);
        entry.attr_timeout = kForever;
        entry.entry_timeout = kForever;
        return entry;
    }
};

namespace {

using Session = FileSystem::Session;

Session& session_of(fuse_req_t request) {
    return *static_cast<Session*>(fuse_req_userdata(request));
}

// Runs before other requests are served, so opens_in_kernel needs no lock afterwards. Each
// capability is wanted only if the kernel offers it, since libfuse refuses the connection
// otherwise.
void on_init(void* data, fuse_conn_info* connection) {
    Session& s = *static_cast<Session*>(data);
    s.opens_in_kernel = (connection->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
    if (s.opens_in_kernel)
        connection->want |= FUSE_CAP_NO_OPEN_SUPPORT;
    if (connection->capable & FUSE_CAP_READDIRPLUS)
        connection->want |= FUSE_CAP_READDIRPLUS;
    // Listings with each entry's attributes while programs look the entries up (ls -l, tar),
    // and bare names while they only walk (find): the kernel chooses, as it sees lookups.
    if (connection->capable & FUSE_CAP_READDIRPLUS_AUTO)
        connection->want |= FUSE_CAP_READDIRPLUS_AUTO;
    if (connection->capable & FUSE_CAP_SPLICE_WRITE)
        connection->want |= FUSE_CAP_SPLICE_WRITE;
    if (s.options.on_serving)
        s.options.on_serving();
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    const Session& s = session_of(request);
    const auto node = s.view.lookup(parent, name);
    if (!node) {
        // A name that is not there now never will be.
        fuse_entry_param negative{};
        // The node number stays 0, which means that there is no such name and lets the kernel keep
        // that answer; an ENOENT error would not be kept.
        negative.entry_timeout = kForever;
        fuse_reply_entry(request, &negative);
        return;
    }
    const auto attributes = s.view.attributes(*node);
    fuse_entry_param entry = s.entry_of(*attributes);
    fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info*) {
    const Session& s = session_of(request);
    const auto attributes = s.view.attributes(node);
    if (!attributes) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat st = s.stat_of(*attributes);
    fuse_reply_attr(request, &st, kForever);
}

void on_opendir(fuse_req_t request, fuse_ino_t node, fuse_file_info* file) {
    const Session& s = session_of(request);
    const auto attributes = s.view.attributes(node);
    if (!attributes || attributes->kind != NodeKind::folder) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    if ((file->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(request, EROFS);
        return;
    }
    // Lets the kernel keep the listing, and the next line stops a later opendir from throwing it
    // away; both are right only because the folders never change.
    file->cache_readdir = 1;
    file->keep_cache = 1;
    fuse_reply_open(request, file);
}

// Fills one reply with as many entries as fit, from offset on. Each entry carries the position
// after it, which the kernel sends back as the offset of its next request, so no state is kept
// between the two.
void read_folder(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, bool plus) {
    const Session& s = session_of(request);
    std::vector<char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(request, ENOMEM);
        return;
    }
    std::size_t used = 0;
    const bool listed =
        s.view.list(node, static_cast<std::uint64_t>(offset), [&](const FolderEntry& entry) {
            const std::string name(entry.name);
            std::size_t needed = 0;
            const auto next = static_cast<off_t>(entry.next_position);
            if (plus) {
                fuse_entry_param parameters = s.entry_of(entry.attributes);
                needed = fuse_add_direntry_plus(request, buffer.data() + used, size - used,
                                                name.c_str(), &parameters, next);
            } else {
                const struct stat st = s.stat_of(entry.attributes);
                needed = fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(),
                                           &st, next);
            }
            // An entry that does not fit is not written, though its full size is returned. With 80
            // of 100 bytes used, one needing 32 stops the listing, and the next request begins
            // with it.
            if (needed > size - used)
                return false;
            used += needed;
            return true;
        });
    if (!listed) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    // An empty reply tells the kernel that the listing is at its end.
    fuse_reply_buf(request, buffer.data(), used);
}

void on_readdir(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset,
                fuse_file_info*) {
    read_folder(request, node, size, offset, false);
}

void on_readdirplus(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset,
                    fuse_file_info*) {
    read_folder(request, node, size, offset, true);
}

void on_open(fuse_req_t request, fuse_ino_t node, fuse_file_info* file) {
    Session& s = session_of(request);
    if ((file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC) != 0) {
        fuse_reply_err(request, EROFS);
        return;
    }
    const auto attributes = s.view.attributes(node);
    if (!attributes) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    if (attributes->kind == NodeKind::folder) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // A file keeps nothing open: where the kernel can, it opens files by itself from now on
    // (keeping their cached pages), which saves two requests per file read.
    if (s.opens_in_kernel) {
        // With the capability agreed in on_init(), ENOSYS counts as a successful open, and the
        // kernel sends no open or release for files any more. The checks above then no longer run;
        // the read-only mount still refuses writers.
        fuse_reply_err(request, ENOSYS);
        return;
    }
    file->keep_cache = 1;
    // Nothing is written, so a close has nothing to flush.
    file->noflush = 1;
    file->fh = 0;
    fuse_reply_open(request, file);
}

void on_release(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(request, 0);
}

// Relies on no earlier on_open() call, as the kernel may open files without one.
void on_read(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info*) {
    Session& s = session_of(request);
    // Comes first because file() is empty for the manifest, which would otherwise be answered with
    // EISDIR.
    if (node == s.view.manifest_node()) {
        auto bytes = s.view.manifest_bytes(static_cast<std::uint64_t>(offset), size);
        if (!bytes) {
            fuse_reply_err(request, ENOMEM);
            return;
        }
        fuse_reply_buf(request, bytes->data(), bytes->size());
        return;
    }
    const auto source = s.view.file(node);
    if (!source) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // Keeps its memory from one request to the next on the same thread; fuse_reply_buf() has sent
    // the bytes before it returns, so reuse does not disturb a reply.
    thread_local std::vector<std::uint8_t> bytes;
    auto read = s.reader.read(*source, static_cast<std::uint64_t>(offset), size, bytes);
    if (!read) {
        fuse_reply_err(request, read.error());
        return;
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void on_getxattr(fuse_req_t request, fuse_ino_t node, const char* name, std::size_t size) {
    const Session& s = session_of(request);
    auto value = s.view.attribute(node, name);
    if (!value) {
        fuse_reply_err(request, ENOMEM);
        return;
    }
    if (!*value) {
        fuse_reply_err(request, ENODATA);
        return;
    }
    const std::string& text = **value;
    // Size 0 asks only for the length. For a value of 5 bytes, 0 is answered with 5, 4 with
    // ERANGE, and 5 or more with the bytes, without a closing null.
    if (size == 0)
        fuse_reply_xattr(request, text.size());
    else if (size < text.size())
        fuse_reply_err(request, ERANGE);
    else
        fuse_reply_buf(request, text.data(), text.size());
}

void on_listxattr(fuse_req_t request, fuse_ino_t node, std::size_t size) {
    const Session& s = session_of(request);
    std::string names;
    // Folders and the manifest have no attributes to list: the answer is an empty list, not an
    // error.
    if (s.view.file(node))
        for (const std::string_view name : ResolvedView::attribute_names()) {
            names += name;
            names += '\0';
        }
    if (size == 0)
        fuse_reply_xattr(request, names.size());
    else if (size < names.size())
        fuse_reply_err(request, ERANGE);
    else
        fuse_reply_buf(request, names.data(), names.size());
}

void on_statfs(fuse_req_t request, fuse_ino_t) {
    const Session& s = session_of(request);
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    // An upper bound, as an archive's range of numbers may be larger than its tree. Blocks and
    // free counts stay 0, so the file system shows no room.
    st.f_files = s.view.last_node();
    st.f_namemax = NAME_MAX;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(request, &st);
}

// mount() sets default_permissions, so that the kernel checks the mode bits itself; here only a
// wish to write is refused.
void on_access(fuse_req_t request, fuse_ino_t, int mask) {
    fuse_reply_err(request, (mask & W_OK) != 0 ? EROFS : 0);
}

// Every request to change anything.
void refuse(fuse_req_t request) {
    fuse_reply_err(request, EROFS);
}
void on_setattr(fuse_req_t r, fuse_ino_t, struct stat*, int, fuse_file_info*) {
    refuse(r);
}
void on_mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) {
    refuse(r);
}
void on_mkdir(fuse_req_t r, fuse_ino_t, const char*, mode_t) {
    refuse(r);
}
// Also set for rmdir, which has the same parameters.
void on_unlink(fuse_req_t r, fuse_ino_t, const char*) {
    refuse(r);
}
void on_symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) {
    refuse(r);
}
void on_rename(fuse_req_t r, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) {
    refuse(r);
}
void on_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) {
    refuse(r);
}
void on_write(fuse_req_t r, fuse_ino_t, const char*, std::size_t, off_t, fuse_file_info*) {
    refuse(r);
}
void on_create(fuse_req_t r, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
    refuse(r);
}
void on_setxattr(fuse_req_t r, fuse_ino_t, const char*, const char*, std::size_t, int) {
    refuse(r);
}
void on_removexattr(fuse_req_t r, fuse_ino_t, const char*) {
    refuse(r);
}
void on_fallocate(fuse_req_t r, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
    refuse(r);
}

// libfuse answers for the operations left unset. There is no forget handler because node numbers
// are worked out from the view, so a lookup holds nothing that has to be released.
fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.readdirplus = on_readdirplus;
    ops.open = on_open;
    ops.release = on_release;
    ops.read = on_read;
    ops.getxattr = on_getxattr;
    ops.listxattr = on_listxattr;
    ops.statfs = on_statfs;
    ops.access = on_access;
    ops.setattr = on_setattr;
    ops.mknod = on_mknod;
    ops.mkdir = on_mkdir;
    ops.unlink = on_unlink;
    ops.rmdir = on_unlink;
    ops.symlink = on_symlink;
    ops.rename = on_rename;
    ops.link = on_link;
    ops.write = on_write;
    ops.create = on_create;
    ops.setxattr = on_setxattr;
    ops.removexattr = on_removexattr;
    ops.fallocate = on_fallocate;
    return ops;
}

ErrorChain mount_failure(const std::filesystem::path& mountpoint, std::string cause) {
    return ErrorChain::from_links(
        fmt::format("failed to mount on {}", platform::display_path(mountpoint)),
        {std::move(cause)});
}

// Why `mountpoint` cannot take a mount: not a folder, or one that holds anything.
std::optional<std::string> mountpoint_problem(const std::filesystem::path& mountpoint) {
    DIR* folder = ::opendir(mountpoint.c_str());
    if (folder == nullptr)
        return platform::IoError::from_errno(errno).text();
    std::optional<std::string> problem;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            problem = "the mount point is not an empty folder";
            break;
        }
    }
    ::closedir(folder);
    return problem;
}

} // namespace

FileSystem::FileSystem(std::unique_ptr<Session> session) : session_(std::move(session)) {}

void FileSystem::leave_mounted() {
    // The destructor still frees the session and closes this process's copy of the device; the
    // mount lives on through the copy that the forked process holds.
    session_->mounted = false;
}

// Also cleans up when mount() fails half way, with mounted still false. The session goes last, as
// removing the signal handlers and unmounting both need it.
FileSystem::~FileSystem() {
    if (session_ && session_->session != nullptr) {
        fuse_remove_signal_handlers(session_->session);
        if (session_->mounted)
            fuse_session_unmount(session_->session);
        fuse_session_destroy(session_->session);
    }
}

tl::expected<std::unique_ptr<FileSystem>, ErrorChain>
FileSystem::mount(const ResolvedView& view, ContentReader& reader,
                  const std::filesystem::path& mountpoint, const FileSystemOptions& options) {
    // A mount would hide whatever the folder holds.
    if (auto problem = mountpoint_problem(mountpoint))
        return tl::unexpected(mount_failure(mountpoint, std::move(*problem)));
    {
        const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0)
            return tl::unexpected(mount_failure(
                mountpoint, fmt::format("the FUSE device /dev/fuse cannot be opened: {}",
                                        platform::IoError::from_errno(errno).text())));
        ::close(device);
    }
    auto session = std::make_unique<Session>(view, reader);
    session->mountpoint = mountpoint;
    session->options = options;
    ::clock_gettime(CLOCK_REALTIME, &session->time);
    // Read-only for the kernel too: it refuses every write with EROFS before asking.
    std::string mount_options = "ro,default_permissions,subtype=qra";
    if (!options.source_name.empty()) {
        std::string source;
        // A comma would begin another option and a backslash would escape the next character, so
        // both are left out: a,b\c becomes abc.
        for (const char c : options.source_name)
            if (c != ',' && c != '\\')
                source += c;
        mount_options += ",fsname=" + source;
    }
    std::vector<std::string> arguments{"qra", "-o", mount_options};
    for (const std::string& option : options.fuse_options) {
        arguments.emplace_back("-o");
        arguments.push_back(option);
    }
    // Points into the strings of arguments, which must not change from here on.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_set_log_func(keep_fuse_message);
    take_fuse_messages();
    const fuse_lowlevel_ops ops = operations();
    // Copies the operations, so the local table may end with this function; the last argument
    // becomes the user data that session_of() reads.
    session->session = fuse_session_new(&args, &ops, sizeof ops, session.get());
    // Frees only the list that libfuse made while parsing; argv itself stays with its vector.
    fuse_opt_free_args(&args);
    if (session->session == nullptr) {
        std::string said = take_fuse_messages();
        return tl::unexpected(
            mount_failure(mountpoint, said.empty() ? "the FUSE options were refused" : said));
    }
    // From here on an early return runs the destructor, which releases the libfuse session. The
    // constructor is private, so make_unique could not call it.
    std::unique_ptr<FileSystem> file_system(new FileSystem(std::move(session)));
    Session& s = *file_system->session_;
    // Before the mount, so that a signal that comes once it is in place ends it cleanly.
    if (options.end_on_signals) {
        // fuse_set_signal_handlers() replaces only a default handler, so any other is first put
        // back to the default; an ignored signal, as under nohup, is left alone.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction was {};
            if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
                std::signal(signal, SIG_DFL);
        }
        if (fuse_set_signal_handlers(s.session) != 0)
            return tl::unexpected(
                mount_failure(mountpoint, "the signal handlers could not be set"));
    }
    if (fuse_session_mount(s.session, mountpoint.c_str()) != 0) {
        std::string said = take_fuse_messages();
        return tl::unexpected(
            mount_failure(mountpoint, said.empty() ? "the kernel refused the mount" : said));
    }
    s.mounted = true;
    return file_system;
}

tl::expected<void, ErrorChain> FileSystem::serve() {
    Session& s = *session_;
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config == nullptr)
        return tl::unexpected(platform::ErrorChain::from_links(
            "failed to serve the mount", {platform::IoError::out_of_memory().text()}));
    fuse_loop_cfg_set_max_threads(config, std::max(1U, s.options.threads));
    // As many idle threads as the maximum, so that threads are not ended between bursts and keep
    // their thread_local buffers and decoders.
    fuse_loop_cfg_set_idle_threads(config, std::max(1U, s.options.threads));
    // The manifest's size is what a walk from the root asks first: measured at once, beside
    // the loop, rather than when the first listing waits for it.
    std::thread measure;
    try {
        measure = std::thread([&] { (void)s.view.manifest_size(); });
    } catch (const std::system_error&) {
        // Measured when first asked for, then.
    }
    // Gives 0 after an unmount, the signal's number after a signal and a negative value on
    // failure, so only that last case is an error below.
    const int ended = fuse_session_loop_mt(s.session, config);
    // The thread borrows s, and destroying a joinable thread would end the program, so serve()
    // waits for it even when the mount has already ended.
    if (measure.joinable())
        measure.join();
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(s.session);
    fuse_session_unmount(s.session);
    s.mounted = false;
    if (ended < 0) {
        // libfuse ends its loop with -1, not an error number, when it cannot start a thread to
        // serve requests; what it logged says why.
        std::string cause = ended == -1 ? take_fuse_messages() : std::string{};
        // Any value but -1 is a negated error number: -5 is reported as EIO. Read that way, -1
        // would wrongly say EPERM.
        if (cause.empty())
            cause = ended == -1 ? "libfuse could not start a thread to serve requests"
                                : platform::IoError::from_errno(-ended).text();
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("failed to serve the mount on {}", platform::display_path(s.mountpoint)),
            {std::move(cause)}));
    }
    return {};
}

tl::expected<void, ErrorChain> unmount(const std::filesystem::path& mountpoint) {
    const auto failure = [&](std::string cause) {
        return ErrorChain::from_links(
            fmt::format("failed to unmount {}", platform::display_path(mountpoint)),
            {std::move(cause)});
    };
    if (::umount2(mountpoint.c_str(), UMOUNT_NOFOLLOW) == 0)
        return {};
    // Kept at once, before other calls can change errno.
    const int error = errno;
    if (error == EINVAL)
        return tl::unexpected(failure("not a mount point"));
    // Only a lack of privilege leads on to the second way; a busy mount, for instance, fails here
    // with its own reason.
    if (error != EPERM)
        return tl::unexpected(failure(platform::IoError::from_errno(error).text()));
    // A user's own FUSE mount: fusermount3 may end it.
    std::string program = "fusermount3";
    std::string flag = "-u";
    // Ends the options, so that a path beginning with a dash is not taken for one.
    std::string dashes = "--";
    std::string target = mountpoint.string();
    char* argv[] = {program.data(), flag.data(), dashes.data(), target.data(), nullptr};
    pid_t child = 0;
    // When the program cannot be started, the first refusal, EPERM, is what gets reported.
    if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, argv, environ) != 0)
        return tl::unexpected(failure(platform::IoError::from_errno(EPERM).text()));
    int status = 0;
    // Waits again when a signal interrupts the wait; leaving then would lose the exit status.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return tl::unexpected(failure("fusermount3 -u failed"));
    return {};
}

} // namespace quellmar::mount
