// SPDX-License-Identifier: MIT
#include "quellmar/platform/output_file.hpp"

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/write_all.hpp"
#include "temporary_registry.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellmar::platform {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel itself follows before it answers ELOOP.
constexpr int kMaxLinksFollowed = 40;
// Room for the temporary name's prefix and suffix within a 255-byte file name.
constexpr std::size_t kMaxNameKept = 200;
constexpr int kMaxNameAttempts = 100;
// 62 to the 12th power: about 2 to the 71st names.
constexpr std::size_t kRandomLetters = 12;

tl::unexpected<OutputError> failure(int code) {
    return tl::unexpected(OutputError(IoError::from_errno(code)));
}

std::string refusal(const fs::path& target, std::string_view reason) {
    return fmt::format("refusing to write {}: {}", display_path(target), reason);
}

// "refusing to write {target}: it is {called}", or "it is {input}, an input of this run".
std::string input_refusal_text(const fs::path& target, const fs::path& input,
                               std::string_view called) {
    if (!called.empty())
        return refusal(target, fmt::format("it is {}", called));
    return refusal(target, fmt::format("it is {}, an input of this run", display_path(input)));
}

// The standard output or error whose file `identity` is (`-o /dev/stdout`, say): whoever opened
// it chose how the bytes land, appending perhaps, so they go through its descriptor rather than
// into a new file.
std::optional<int> standard_stream_of(const FileIdentity& identity) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        const auto stream = identity_of_descriptor(fd);
        const int flags = ::fcntl(fd, F_GETFL);
        if (stream && is_same_file(*stream, identity) && flags >= 0 &&
            (flags & O_ACCMODE) != O_RDONLY)
            return fd;
    }
    return std::nullopt;
}

// The path a chain of symbolic links ends at, even when the last one leads nowhere yet: that
// file is the one to replace, so that the links stay links.
tl::expected<fs::path, IoError> follow_links(fs::path path) {
    for (int followed = 0; followed <= kMaxLinksFollowed; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
            return tl::unexpected(IoError::from_errno(errno));
        link.resize(static_cast<std::size_t>(length));
        path = path.parent_path() / link;
    }
    return tl::unexpected(IoError::from_errno(ELOOP));
}

// Fills `bits` from the kernel's random source, taken a few hundred names' worth at a time
// (per thread), so that a tree of many files does not cost a system call for each name; false
// when the kernel's pool is not ready.
bool kernel_random(std::uint64_t (&bits)[2]) {
    constexpr std::size_t kWords = 512;
    thread_local std::uint64_t pool[kWords];
    thread_local std::size_t left = 0;
    if (left < 2) {
        if (::getrandom(pool, sizeof pool, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof pool))
            return false;
        left = kWords;
    }
    for (std::uint64_t& word : bits) {
        word = pool[--left];
        pool[left] = 0; // used once
    }
    return true;
}

std::string random_letters() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits[2] = {};
    if (!kernel_random(bits)) {
        // Only before the kernel's pool is ready, early at boot: a name that no other writer is
        // likely to pick, which O_EXCL keeps from clashing.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15;
        bits[0] ^= static_cast<std::uint64_t>(now.tv_nsec) * kMix;
        bits[1] ^=
            static_cast<std::uint64_t>(now.tv_sec) * kMix ^ reinterpret_cast<std::uintptr_t>(&now);
    }
    std::string letters;
    for (std::size_t i = 0; i < kRandomLetters; ++i) {
        std::uint64_t& word = bits[i % 2];
        letters += kLetters[word % kLetters.size()];
        word /= kLetters.size();
    }
    return letters;
}

// A new file in `folder` named after `target_name`, hidden, with a random part, made with the
// mode open() gives; its name registered before it exists.
struct Temporary {
    int fd = -1;
    std::string name;
    TemporarySlot* registered = nullptr;
};

tl::expected<Temporary, IoError> create_temporary(int folder, std::string_view target_name) {
    const std::string kept(target_name.substr(0, kMaxNameKept));
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = "." + kept + "." + random_letters() + ".tmp";
        auto registered = register_temporary(folder, name);
        if (!registered)
            return tl::unexpected(registered.error());
        int fd;
        do {
            fd = ::openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return Temporary{fd, std::move(name), *registered};
        const int code = errno;
        release_temporary(*registered);
        if (code != EEXIST)
            return tl::unexpected(IoError::from_errno(code));
    }
    return tl::unexpected(IoError::from_errno(EEXIST));
}

// What lies at a target, as open() found it.
struct Examined {
    std::optional<struct stat> status; // none when nothing is there yet
    std::optional<int> stream;         // the standard stream it is
    bool in_place = false;
};

tl::expected<Examined, OutputError> examine(const fs::path& target, const OutputOptions& options) {
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return failure(errno);
        return Examined{};
    }
    if (S_ISDIR(status.st_mode))
        return failure(EISDIR);
    const FileIdentity identity = FileIdentity::of(status);
    for (const RunInput& input : options.inputs) {
        const auto other = identity_of(input.path);
        if (other && is_same_file(*other, identity))
            return tl::unexpected(
                OutputError::refusal(input_refusal_text(target, input.path, input.called)));
    }
    Examined examined{.status = status, .stream = standard_stream_of(identity)};
    examined.in_place = !S_ISREG(status.st_mode) || examined.stream.has_value();
    if (examined.in_place && !options.cannot_stream.empty())
        return tl::unexpected(OutputError::refusal(refusal(target, options.cannot_stream)));
    // Renaming needs only the folder's permission; a file we may not write stays refused, as
    // writing it in place would be.
    if (!examined.in_place && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return failure(errno);
    return examined;
}

} // namespace

tl::expected<void, OutputError> OutputFile::check(const fs::path& target,
                                                  const OutputOptions& options) {
    return out_of_memory_as_error([&] { return examine(target, options).map([](Examined&&) {}); },
                                  [] { return OutputError(IoError::out_of_memory()); });
}

tl::expected<OutputFile, OutputError> OutputFile::open(const fs::path& target,
                                                       const OutputOptions& options) {
    return out_of_memory_as_error(
        [&]() -> tl::expected<OutputFile, OutputError> {
            auto examined = examine(target, options);
            if (!examined)
                return tl::unexpected(std::move(examined.error()));
            OutputFile file;
            file.target_ = target;
            file.durable_ = options.durable;
            if (examined->status)
                file.replaced_ = FileIdentity::of(*examined->status);
            if (examined->in_place) {
                int fd;
                do {
                    fd = examined->stream ? ::fcntl(*examined->stream, F_DUPFD_CLOEXEC, 0)
                                          : ::open(target.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                } while (fd < 0 && errno == EINTR);
                if (fd < 0)
                    return failure(errno);
                file.fd_.reset(fd);
                return file;
            }
            auto replaced = follow_links(target);
            if (!replaced)
                return tl::unexpected(OutputError(replaced.error()));
            if (!replaced->has_filename())
                return failure(EISDIR);
            file.folder_path_ = replaced->parent_path();
            file.name_ = replaced->filename().native();
            const char* folder = file.folder_path_.empty() ? "." : file.folder_path_.c_str();
            do {
                file.owned_folder_.reset(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
            } while (!file.owned_folder_ && errno == EINTR);
            if (!file.owned_folder_)
                return failure(errno);
            file.folder_ = file.owned_folder_.get();
            auto temporary = create_temporary(file.folder_, file.name_);
            if (!temporary)
                return tl::unexpected(OutputError(temporary.error()));
            // Owned from here on, so that any failure below removes the temporary file.
            file.fd_.reset(temporary->fd);
            file.temporary_ = std::move(temporary->name);
            file.registered_ = temporary->registered;
            if (examined->status &&
                ::fchmod(file.fd_.get(), examined->status->st_mode & 07777) != 0)
                return failure(errno);
            return file;
        },
        [] { return OutputError(IoError::out_of_memory()); });
}

tl::expected<OutputFile, IoError> OutputFile::create_in(int folder, std::string_view name,
                                                        const OutputOptions& options) {
    return out_of_memory_as_error(
        [&]() -> tl::expected<OutputFile, IoError> {
            OutputFile file;
            file.target_ = fs::path(name);
            file.name_ = std::string(name);
            file.durable_ = options.durable;
            if (options.folder_outlives_file) {
                file.folder_ = folder;
            } else {
                file.owned_folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
                if (!file.owned_folder_)
                    return tl::unexpected(IoError::from_errno(errno));
                file.folder_ = file.owned_folder_.get();
            }
            auto temporary = create_temporary(file.folder_, file.name_);
            if (!temporary)
                return tl::unexpected(temporary.error());
            file.fd_.reset(temporary->fd);
            file.temporary_ = std::move(temporary->name);
            file.registered_ = temporary->registered;
            return file;
        },
        [] { return IoError::out_of_memory(); });
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)), folder_(other.folder_),
      owned_folder_(std::move(other.owned_folder_)), temporary_(std::move(other.temporary_)),
      name_(std::move(other.name_)), folder_path_(std::move(other.folder_path_)),
      target_(std::move(other.target_)), replaced_(other.replaced_), durable_(other.durable_),
      held_(other.held_), registered_(other.registered_) {
    other.folder_ = -1;
    other.temporary_.clear();
    other.registered_ = nullptr;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        folder_ = other.folder_;
        owned_folder_ = std::move(other.owned_folder_);
        temporary_ = std::move(other.temporary_);
        name_ = std::move(other.name_);
        folder_path_ = std::move(other.folder_path_);
        target_ = std::move(other.target_);
        replaced_ = other.replaced_;
        durable_ = other.durable_;
        held_ = other.held_;
        registered_ = other.registered_;
        other.folder_ = -1;
        other.temporary_.clear();
        other.registered_ = nullptr;
    }
    return *this;
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() noexcept {
    fd_.reset();
    if (!temporary_.empty())
        ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    release_temporary(registered_);
    registered_ = nullptr;
    owned_folder_.reset();
    folder_ = -1;
}

tl::expected<void, IoError> OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (!fd_ || held_)
        return tl::unexpected(IoError::from_errno(EBADF));
    return write_all(fd_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

namespace {

std::atomic<bool> kernel_copies_refused{false};

} // namespace

void OutputFile::refuse_kernel_copies_for_tests(bool refuse) noexcept {
    kernel_copies_refused.store(refuse, std::memory_order_relaxed);
}

std::uint64_t OutputFile::append_copy_of(const File& source, std::uint64_t offset,
                                         std::uint64_t length) noexcept {
    if (!fd_ || held_ || !source.fd_ || kernel_copies_refused.load(std::memory_order_relaxed))
        return 0;
    std::uint64_t copied = 0;
    while (copied < length) {
        auto from = static_cast<off_t>(offset + copied);
        // Within what one call takes on every kernel (a little under 2 GiB).
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, 1U << 30));
        const ssize_t done =
            ::copy_file_range(source.fd_.get(), &from, fd_.get(), nullptr, piece, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break; // refused (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP...), failed or at the end
        copied += static_cast<std::uint64_t>(done);
    }
    return copied;
}

tl::expected<void, IoError> OutputFile::write_at(std::uint64_t offset,
                                                 std::span<const std::uint8_t> bytes) {
    if (!fd_ || held_)
        return tl::unexpected(IoError::from_errno(EBADF));
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return tl::unexpected(IoError::from_errno(errno));
        if (written == 0)
            return tl::unexpected(IoError::from_errno(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

bool OutputFile::replaces(const FileIdentity& input) const {
    return replaced_ && is_same_file(*replaced_, input);
}

std::string OutputFile::input_refusal(const fs::path& input) const {
    return input_refusal_text(target_, input, {});
}

tl::expected<void, IoError> OutputFile::keep_unchecked() {
    if (!fd_ || held_)
        return tl::unexpected(IoError::from_errno(EBADF));
    held_ = true;
    if (temporary_.empty())
        return {}; // written in place: nothing to flush, and it stays open until the commit
    // On the device before the rename, so that a crash cannot leave the target empty.
    if (durable_ && ::fsync(fd_.get()) != 0) {
        const IoError error = IoError::from_errno(errno);
        discard();
        return tl::unexpected(error);
    }
    if (const int closed = fd_.close(); closed != 0) {
        const IoError error = IoError::from_errno(closed);
        discard();
        return tl::unexpected(error);
    }
    return {};
}

fs::path OutputFile::written_path() const {
    if (temporary_.empty())
        return target_;
    return folder_path_ / temporary_;
}

tl::expected<void, IoError> OutputFile::commit() {
    if (!held_)
        if (auto kept = keep_unchecked(); !kept)
            return kept;
    if (temporary_.empty()) {
        if (!fd_)
            return tl::unexpected(IoError::from_errno(EBADF));
        // Written in place: a FIFO or a device has nothing to flush and nothing to rename.
        if (const int closed = fd_.close(); closed != 0)
            return tl::unexpected(IoError::from_errno(closed));
        return {};
    }
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
        const IoError error = IoError::from_errno(errno);
        discard();
        return tl::unexpected(error);
    }
    temporary_.clear();
    discard(); // releases the name and closes the folder
    return {};
}

} // namespace quellmar::platform
