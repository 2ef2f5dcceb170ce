// SPDX-License-Identifier: MIT
#pragma once

// The mounted tree as a read-only FUSE file system (libfuse 3, its low-level interface and its
// loop of many threads): what the kernel asks is answered from a ResolvedView and a
// ContentReader, and every request to change anything fails with EROFS.

#include "quellmar/mount/content_reader.hpp"
#include "quellmar/mount/view.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::mount {

struct FileSystemOptions {
    unsigned threads = 1;                  // the most requests answered at once
    std::vector<std::string> fuse_options; // as given to -o, each "a,b=c"
    std::string source_name;               // what the mount table shows as its source
    // SIGINT, SIGTERM and SIGHUP end serve() and unmount, for a program whose main says so:
    // their handlers are replaced (an ignored one stays ignored) before the mount is made.
    bool end_on_signals = false;
    // Called once, on a thread of the loop, when the kernel's first request has been answered:
    // from then on the mount serves.
    std::function<void()> on_serving{};
};

class FileSystem {
public:
    // Checks that `mountpoint` is an empty folder and that the FUSE device can be opened, then
    // mounts the tree there: when this returns, the kernel sends the mount's requests (which
    // wait until serve() runs). Fails with the reason, and with nothing mounted.
    [[nodiscard]] static tl::expected<std::unique_ptr<FileSystem>, platform::ErrorChain>
    mount(const ResolvedView& view, ContentReader& reader, const std::filesystem::path& mountpoint,
          const FileSystemOptions& options);

    // Answers requests until the mount ends: unmounted from outside, or (end_on_signals)
    // SIGINT, SIGTERM or SIGHUP, after which it unmounts. Fails when the loop could not run.
    [[nodiscard]] tl::expected<void, platform::ErrorChain> serve();

    // From now on dropping this object leaves the mount in place: for the process that forked
    // another to serve it.
    void leave_mounted();

    // Unmounts, when still mounted and not left mounted.
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    struct Session;

private:
    explicit FileSystem(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

// Ends the mount at `mountpoint`: unmounted by the kernel when the process may, else by
// fusermount3 -u. Fails with the reason ("not a mount point", "Operation not permitted").
[[nodiscard]] tl::expected<void, platform::ErrorChain>
unmount(const std::filesystem::path& mountpoint);

} // namespace quellmar::mount
