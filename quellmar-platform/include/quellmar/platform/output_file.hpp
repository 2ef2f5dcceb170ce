// SPDX-License-Identifier: MIT
#pragma once

// Writing a file whole or not at all, never over an input: for a program that hands the writers
// (pack, repack, patch) their output.

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

namespace quellmar::platform {

struct TemporarySlot;

// A file that a run reads, which none of its outputs may replace.
struct RunInput {
    std::filesystem::path path;
    // What a refusal calls it, after "it is ": "the mounted archive content/a.qra". Empty for
    // "{path}, an input of this run".
    std::string called{};
};

// What a target must allow, and how the file is put in its place.
struct OutputOptions {
    // Empty when the bytes are written front to back (cat -o, table build -o): a target that
    // cannot be renamed over (a FIFO, a device, standard output) then takes them in place.
    // Otherwise the writer seeks back (an archive writes its header last), and such a target is
    // refused before anything is made: "refusing to write {target}: {cannot_stream}".
    std::string_view cannot_stream{};
    // The files that the run reads: a target that is one of them, by device and inode through
    // any link, is refused: "refusing to write {target}: it is {called}".
    std::span<const RunInput> inputs{};
    // Flushed to the device (fsync) before it takes the target's place, so that a crash leaves
    // the old file or the whole new one. Off for the many files of an extracted tree, which the
    // manifest written after them stands for.
    bool durable = true;
    // For create_in: the folder's descriptor stays open until the file is committed or
    // discarded, so the file uses it as it is instead of a duplicate of its own (one system
    // call less to open and one to close, for each of an extracted tree's many files).
    bool folder_outlives_file = false;
};

// Why an output was not opened: a refusal, whose text says all ("refusing to write {target}:
// ..."), or a failure of the system, which the caller puts in its own words.
class OutputError {
public:
    // Implicit on purpose, as IoError converts into DatError.
    OutputError(IoError error) : reason_(error) {}
    [[nodiscard]] static OutputError refusal(std::string text) {
        return OutputError(std::move(text));
    }

    [[nodiscard]] bool is_refusal() const { return std::holds_alternative<std::string>(reason_); }
    // For a refusal.
    [[nodiscard]] const std::string& refusal_text() const { return std::get<std::string>(reason_); }
    // For any other failure.
    [[nodiscard]] const IoError& io_error() const { return std::get<IoError>(reason_); }

    friend bool operator==(const OutputError&, const OutputError&) = default;

private:
    explicit OutputError(std::string text) : reason_(std::move(text)) {}

    std::variant<IoError, std::string> reason_;
};

// The one way the tools write a file: it holds either its old content or the whole new one,
// never a part, and nothing that the run reads is written over.
//
// A regular target (or none yet) is written under a temporary name beside it that nobody can
// predict (random, made with O_EXCL and O_NOFOLLOW relative to a descriptor of its folder, so
// that nothing planted under a name can take the bytes), registered for the handler of a
// termination signal to remove (termination_cleanup.hpp), flushed, and renamed over the target
// by commit(). Dropped without a commit, after any failure, or by discard(), it removes the
// temporary file and leaves the target as it was.
//   auto file = OutputFile::open(path, {});  // then file->write(piece)... and file->commit()
//
// A symbolic link as the target is followed: the file it leads to is replaced, the link stays.
// A target that cannot be replaced by renaming (a FIFO, a device, /proc/self/fd/N of a pipe, the
// file behind standard output or error, written through that descriptor) is written in place
// when the format streams, and refused otherwise (OutputOptions::cannot_stream). A target that is
// one of the run's inputs is refused, and so is one the caller may not write, as open() would
// refuse it (EACCES): never replaced.
class OutputFile {
public:
    // The checks of open(), making nothing: for a run that refuses its target before it reads
    // or writes anything, then opens it when the bytes are ready.
    [[nodiscard]] static tl::expected<void, OutputError> check(const std::filesystem::path& target,
                                                               const OutputOptions& options);
    // A new file gets the mode 0666 less the umask, as open() gives it; a replaced one keeps its
    // mode.
    [[nodiscard]] static tl::expected<OutputFile, OutputError>
    open(const std::filesystem::path& target, const OutputOptions& options);
    // The file `name` in `folder`, a folder that the run owns (an extracted tree), by its
    // descriptor, which the file duplicates (unless the folder outlives it): no link is followed,
    // and whatever lies under the name that is not a folder (a file, a symbolic link, a FIFO
    // planted there) is replaced by the rename, never examined, opened or written through. The new
    // file gets the mode 0666 less the umask. Only `durable` and `folder_outlives_file` of the
    // options count.
    [[nodiscard]] static tl::expected<OutputFile, IoError>
    create_in(int folder, std::string_view name, const OutputOptions& options);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Appends the bytes, retrying interrupted and partial writes.
    [[nodiscard]] tl::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
    // Appends up to `length` bytes of `source` from `offset` on, copied by the kernel
    // (copy_file_range) without passing through memory here: how many it appended, which is
    // fewer than asked, down to none, wherever the kernel would not copy them (another file
    // system, a kind of file that it cannot copy, an error, the end of the source). Never
    // fails: the caller writes the rest as it would have, with write(), and meets any error
    // there, in its own words.
    [[nodiscard]] std::uint64_t append_copy_of(const File& source, std::uint64_t offset,
                                               std::uint64_t length) noexcept;
    // For tests: while set, append_copy_of copies nothing, as on a kernel without the copy.
    static void refuse_kernel_copies_for_tests(bool refuse) noexcept;
    // Overwrites bytes already written at `offset`, for a header whose fields are known only
    // at the end.
    [[nodiscard]] tl::expected<void, IoError> write_at(std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes);

    // Whether `input`, a file that the run opened to read, is the file that this output
    // replaces (device and inode), and the refusal that says so: "refusing to write {target}:
    // it is {path}, an input of this run".
    [[nodiscard]] bool replaces(const FileIdentity& input) const;
    [[nodiscard]] std::string input_refusal(const std::filesystem::path& input) const;

    // Flushes what was written and keeps it under its temporary name, where written_path()
    // reads it, while the caller checks it; commit() then puts it in the target's place, and
    // discard() or dropping the object removes it. Nothing can be written after it.
    [[nodiscard]] tl::expected<void, IoError> keep_unchecked();
    // Where the bytes lie now: the temporary file (of an output opened by its path), or the
    // target written in place.
    [[nodiscard]] std::filesystem::path written_path() const;
    // Flushes what was written and puts it in the target's place; after a failure the target
    // is as it was. Nothing can be written after it.
    [[nodiscard]] tl::expected<void, IoError> commit();
    // Removes what was written; the target is as it was.
    void discard() noexcept;

private:
    OutputFile() = default;

    UniqueFd fd_;
    int folder_ = -1;                   // of the temporary file; -1 when written in place
    UniqueFd owned_folder_;             // folder_, unless the folder outlives the file
    std::string temporary_;             // its name in folder_; empty when written in place
    std::string name_;                  // the name it takes in folder_
    std::filesystem::path folder_path_; // folder_'s path, for an output opened by its path
    std::filesystem::path target_;      // as given, for messages; the target written in place
    std::optional<FileIdentity> replaced_;
    bool durable_ = true;
    bool held_ = false;                   // kept unchecked: flushed, and closed for writing
    TemporarySlot* registered_ = nullptr; // the temporary name, while its file exists
};

} // namespace quellmar::platform
