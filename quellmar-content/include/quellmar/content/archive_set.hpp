// SPDX-License-Identifier: MIT
#pragma once

// The rules by which a path becomes an ordered set of opened archives: for a program that mounts a
// path as the tools do and wants to know what was skipped.

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

// How a path given by a user becomes an ordered set of opened archives. Every tool mounts by
// these rules, so that a path that one of them refuses is refused by all.
namespace quellmar::content {

// The log target of everything that mounting writes (the archive set and the repository).
inline constexpr std::string_view kRepositoryLogTarget = "quellmar_content::repository";

// The archives that one path names, before any of them is opened.
struct ArchiveList {
    std::string shown;              // the directory, or the one archive, in display form
    bool directory = false;         // the path is a directory (symbolic links followed)
    std::vector<std::string> paths; // the archives, a directory's in listing order
};

// Takes, in the words of a warning, what a mount leaves out of a directory: an archive that
// cannot be opened or exposes no namespace, or the entries whose names look like archives' but
// are not mounted. Where none is given, each is a warning record of kRepositoryLogTarget.
using SkippedArchiveReport = std::function<void(std::string_view warning)>;

// A directory stands for the entries directly inside it whose extension is exactly "qra",
// whatever their type (opening tells); a directory that cannot be listed is an error with the
// system's reason. Any other path names one archive: itself when its extension is "qra", else
// the same path with that extension, which must exist ("content/portal" names
// "content/portal.qra"). The entries of a directory that look like archives but are not
// mounted are told to `on_skipped`.
[[nodiscard]] tl::expected<ArchiveList, platform::ErrorChain>
list_archives(const std::filesystem::path& path, const SkippedArchiveReport& on_skipped = {});
[[nodiscard]] tl::expected<std::vector<std::string>, platform::ErrorChain>
list_directory_archives(const std::filesystem::path& dir,
                        const SkippedArchiveReport& on_skipped = {});
[[nodiscard]] tl::expected<std::string, platform::ErrorChain>
resolve_archive_path(const std::filesystem::path& path);

// Whether a directory's mount takes an entry of this name: its extension is exactly "qra".
[[nodiscard]] bool is_archive_name(std::string_view name);

// The same path without the rule that an archive's name ends in ".qra", for a caller that is
// given archive files by name: the path with that extension when the path has another one
// and something exists there, else the path itself.
[[nodiscard]] std::string archive_file_path(const std::filesystem::path& path);

// The mount order, the one rule of precedence between archives: more namespaces first, then
// by file name, byte by byte.
[[nodiscard]] bool mounts_before(std::size_t namespaces, std::string_view name,
                                 std::size_t other_namespaces, std::string_view other_name);

// Every namespace that one of `archives` declares, by label, in byte order. An archive that
// declares them all has at least as many namespaces as any of them: what an archive that is to
// mount before them declares besides its own.
[[nodiscard]] std::vector<std::string>
declared_namespaces(std::span<const MountedArchive> archives);

// How the refusals of check_mounts_first name the archive to be written and the archives it
// is to mount before: "the patch" and "the old content", say.
struct MountFirstWords {
    std::string_view archive = "the archive";
    std::string_view content = "the content";
};

// Whether an archive that declares `namespaces` namespaces, written at `path`, mounts before
// every one of `archives` once it lies among them: the mount order (mounts_before) ranks it by
// its file name after any of them that declares more namespaces, or as many under a name that
// sorts first. Fails, naming the one whose place it would take (of the same name, whatever it
// declares), or the first archive that it would mount after, and saying what name would do. Only
// names are compared: `path` may lie anywhere, and is ranked as it will be once it lies among them.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
check_mounts_first(std::span<const MountedArchive> archives, const std::filesystem::path& path,
                   std::size_t namespaces, const MountFirstWords& words = {});

// Puts opened archives in mount order; archives that tie keep their order.
void sort_in_mount_order(std::vector<MountedArchive>& archives);

struct MountOptions {
    // What the caller reads once the archives are open, read ahead while they are opened.
    dat::ReadAhead read_ahead{};
    // Archives that the caller keeps open besides these, counted in the advice given when the
    // descriptors run out.
    std::size_t archives_open_elsewhere = 0;
    // The open-file limit that the mount plans by; by default the process's own.
    std::optional<std::uint64_t> descriptor_limit{};
    // A directory with no archive in it, or none that can be mounted, is a failure rather
    // than an empty mount.
    bool require_archives = false;
    // Told of each archive of a directory that the mount skips (SkippedArchiveReport).
    SkippedArchiveReport on_skipped{};
};

// Opens the archives of `list` and returns them in mount order. In a directory an archive that
// cannot be opened or exposes no namespace is skipped with a warning; the one archive of a
// path that is not a directory must open. Every archive keeps its file open while they all fit
// under the open-file limit; a directory that holds more shares a DescriptorPool among its
// archives (descriptor_budget.hpp), as does one whose opening runs out of descriptors all
// the same. Running out of memory, or of descriptors with none left to give back, fails the
// mount: skipping an archive for either would serve whatever older copy of its files another
// archive holds.
[[nodiscard]] tl::expected<std::vector<MountedArchive>, platform::ErrorChain>
open_archive_set(const ArchiveList& list, const MountOptions& options = {});

// Whether a mount of `content`'s directory, listed again, takes an archive at `path` together
// with the content's own archives: `path` must name an entry directly inside that directory
// (the same directory, however the two paths spell it) whose name a mount takes
// (is_archive_name). When the content is one archive, that is the directory that holds it.
// Fails, when it does not, with the reason in words that can follow "it would not be mounted:".
[[nodiscard]] tl::expected<void, platform::ErrorChain>
check_mounted_beside(const MountedContent& content, const std::filesystem::path& path);

// The archives, in mount order, that a mount of `content`'s directory gives once the archive
// `added` lies at `path`, which check_mounted_beside must accept: a mounted directory's
// archives as mounted, or for one archive mounted, the archives of the directory that holds
// it opened again by open_archive_set (their failures too). Either way `added` takes the place
// of whatever file lies at `path` now. An `added` that exposes no namespace is refused, since
// a mount skips it.
[[nodiscard]] tl::expected<std::vector<MountedArchive>, platform::ErrorChain>
mount_beside(const MountedContent& content, const std::filesystem::path& path,
             std::shared_ptr<const dat::QraReader> added, const MountOptions& options = {});

// "No QRA archive found under {directory}.", for a caller to whom a directory without
// archives is a failure.
[[nodiscard]] platform::ErrorChain no_archive_error(const ArchiveList& list);

// The failure to open the archive at `path` as a mount reports it.
[[nodiscard]] platform::ErrorChain archive_open_failure(std::string_view path,
                                                        const dat::DatError& error);

} // namespace quellmar::content
