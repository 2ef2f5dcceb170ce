// SPDX-License-Identifier: MIT
#pragma once

// Writing a QRA archive from entries in any order: for a program that builds an archive.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/output_file.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quellmar::dat {

// How one entry is stored and marked.
struct QraEntryOptions {
    // The zstd level to compress at, or none to store the data as it is. Data that compression
    // does not make smaller is stored as it is whatever the level, unless `always_compress`.
    std::optional<int> zstd_level = 3;
    // Compress at the level even when the frame is not smaller than the data (empty data too),
    // for an entry that is to keep the compressed flag of the copy it came from.
    bool always_compress = false;
    bool fallback = false; // flag 0x04: used only when no archive holds an unmarked copy
    std::uint32_t type_id = 0;
    std::uint8_t storage_id = 0;
    // The flag bits that are carried but not interpreted (QraEntry::kCarriedFlags), written as
    // they are, so that an entry copied or packed from another keeps them. The other bits here
    // are not used, so that a copy's whole flags byte can be given: the compressed flag comes
    // from how the payload is stored, and the fallback mark from `fallback`.
    std::uint8_t carried_flags = 0;
    // The index entry's two reserved bytes, carried as they are.
    std::uint16_t reserved = 0;
};

// Whether `start`, the first bytes of a file, begin a zstd frame of the current format or of
// a legacy one: as a file that holds a compressed payload as it is stored (qra extract --raw)
// begins. Fewer than 4 bytes never do.
[[nodiscard]] bool begins_as_zstd_frame(std::span<const std::uint8_t> start);

struct QraWriterOptions {
    // Threads that read and compress payloads while the calling one writes them; with 1 (or
    // 0) the calling thread does it all.
    unsigned jobs = 1;
    // Entries (units) and their data's bytes done and in all, updated while finish() runs.
    platform::ProgressCounters* progress = nullptr;
};

// The refusal of a target that cannot take an archive: "refusing to write {target}: " and this.
inline constexpr std::string_view kArchiveCannotStream =
    "an archive cannot be written into a FIFO or device, as its header is written last";

// The rules of an archive's target, for platform::OutputFile: the header is written last, so a
// FIFO, a device or a standard stream is refused (kArchiveCannotStream), and so is any of
// `inputs`; the file is flushed before it takes the target's place.
[[nodiscard]] platform::OutputOptions
archive_output_options(std::span<const platform::RunInput> inputs = {});
// Checks an archive's target by those rules before any work, making nothing: Refused with the
// refusal's text, or the Io error that opening it would meet (a file that may not be written:
// EACCES). Opening it checks it again.
[[nodiscard]] DatResult<void> check_archive_target(const std::filesystem::path& target,
                                                   std::span<const platform::RunInput> inputs = {});
// The file an archive is written to, by those rules, with the errors of check_archive_target.
[[nodiscard]] DatResult<platform::OutputFile>
open_archive_output(const std::filesystem::path& target,
                    std::span<const platform::RunInput> inputs = {});

// What finish() wrote.
struct QraWriteTotals {
    std::uint64_t entries = 0;
    std::uint64_t data_bytes = 0;    // the entries' data, before compression
    std::uint64_t payloads = 0;      // payloads stored: entries with identical ones share one
    std::uint64_t payload_bytes = 0; // stored bytes of those payloads
    std::uint64_t archive_bytes = 0; // the whole file
};

// Builds a QRA archive that the reader opens and that the archive check passes without a
// finding: entries are collected first, and finish() writes them in one pass.
//
// The bytes written depend only on the set of entries and their options: entries are laid out
// by namespace and id, whatever order they came in and however many threads compress them.
// The data of an entry given as a file is read only while finish() writes it, so that memory
// holds one record per entry and, per thread, the data and compressed form of the entry it
// works on, never the whole content. Entries whose data and storage are identical share one
// stored payload.
//
// The archive is written as platform::OutputFile writes a file, by archive_output_options'
// rules: to a temporary file beside the target, renamed over it once it is complete and
// flushed, so that after any failure there is no file under the target's name that was not
// there before, and an existing target is as it was. A file that an entry is read from and that
// is the target itself (through any link) fails finish() as Refused: "refusing to write
// {target}: it is {path}, an input of this run".
class QraWriter {
public:
    explicit QraWriter(QraWriterOptions options = {});
    QraWriter(QraWriter&&) noexcept;
    QraWriter& operator=(QraWriter&&) noexcept;
    ~QraWriter();

    // Adds an entry holding `data`. Fails, naming what it rejects, for a label that the
    // namespace rules reject, an id that does not fit in 32 bits, data larger than an entry can
    // describe, a zstd level that zstd does not offer and an archive with more entries than
    // its index can hold; memory that cannot be had fails as an Io error. A key added twice
    // fails finish(), which sees every key at once.
    [[nodiscard]] DatResult<void> add(std::string_view namespace_, std::uint64_t file_id,
                                      platform::ByteBuffer data,
                                      const QraEntryOptions& options = {});
    // Adds an entry whose data is the content of the file at `path`, read by finish(). Its
    // status is taken now: a file that cannot be examined fails here as a PathError, one whose
    // content cannot be read then fails finish().
    [[nodiscard]] DatResult<void> add_file(std::string_view namespace_, std::uint64_t file_id,
                                           const std::filesystem::path& path,
                                           const QraEntryOptions& options = {});
    // Adds an entry whose payload is the zstd frame in the file at `path` (as qra extract
    // --raw writes it), stored as it is with the compressed flag: `size` is the length of the
    // data that the frame holds. finish() reads the file and decompresses the frame on its
    // threads, and fails naming the path when it does not give exactly `size` bytes: such an
    // entry would make a damaged archive. Checks and failures are otherwise those of
    // add_file; the options' level is not used. Entries whose frames are identical share one
    // stored payload.
    [[nodiscard]] DatResult<void> add_compressed_file(std::string_view namespace_,
                                                      std::uint64_t file_id,
                                                      const std::filesystem::path& path,
                                                      std::uint32_t size,
                                                      const QraEntryOptions& options = {});
    // Adds an entry whose payload is copied from another archive. Copies of one payload (the
    // same archive, offset and length) are written once and shared, as in their archive; a
    // payload that cannot be read fails finish(). The options' level is not used.
    [[nodiscard]] DatResult<void> add_stored(std::string_view namespace_, std::uint64_t file_id,
                                             QraStoredCopy copy,
                                             const QraEntryOptions& options = {});
    // Declares a namespace, which the archive lists even when it holds no entry: the client's
    // mount order counts an archive's namespaces.
    [[nodiscard]] DatResult<void> declare_namespace(std::string_view namespace_);
    // The namespaces that the archive will list so far: those declared and those of the
    // entries added.
    [[nodiscard]] std::size_t namespace_count() const;

    // Writes the archive at `target`, which is none of `inputs`. Fails before writing anything
    // when a key was added twice (DuplicateNamespacedId, the smallest such key) or the target
    // is refused (Refused); a file that cannot be read (PathError with its path), a target
    // that cannot be written (Io: the caller knows which target it named) and want of memory
    // on any thread fail it too. The writer is spent afterwards.
    [[nodiscard]] DatResult<QraWriteTotals> finish(const std::filesystem::path& target,
                                                   std::span<const platform::RunInput> inputs = {});
    // The same into an output that open_archive_output opened, which it leaves whole and
    // uncommitted, for a caller that checks it (keep_unchecked) before it commits or discards
    // it.
    [[nodiscard]] DatResult<QraWriteTotals> finish_into(platform::OutputFile& output);

private:
    struct State;
    QraWriterOptions options_;
    std::unique_ptr<State> state_; // made on first use, where want of memory can be reported
};

} // namespace quellmar::dat
