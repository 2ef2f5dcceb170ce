// SPDX-License-Identifier: MIT
#pragma once

// Writing an archive from payloads that come in index order: for a program that builds an archive
// out of a listing of others.

#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace quellmar::dat {

// Builds a QRA archive from stored payloads that come in the order of its index (namespace
// label, then id), as a listing of other archives yields them, writing each as it comes: the
// payload goes to the file at once and the index record to a scratch file beside it, to be
// appended at the end. So memory holds neither the index nor the payloads, however many
// entries there are; it grows only with the number of distinct payloads copied, which are
// remembered so that copies sharing stored bytes in their archive share them here too.
// Entries in any other order are QraWriter's.
//
// The archive is written as QraWriter writes it (archive_output_options' rules): to a temporary
// file beside the target, renamed over it once it is complete and flushed, so that after any
// failure there is no file under the target's name that was not there before, and an existing
// target is as it was.
struct QraOrderedWriterOptions {
    // When given, counts the stored bytes copied.
    platform::ProgressCounters* progress = nullptr;
    // Check each distinct payload before it is copied, as reading its entry would: a
    // compressed one is decompressed and must give the entry's size. Without the check a
    // payload is copied as it is read, and damage in it is carried over unseen. A payload that
    // several entries share is checked once for each size that they claim for it.
    bool check_payloads = false;
    // The files that the run reads (the archives copied from): a target that is one of them is
    // refused (Refused), as is one that cannot take an archive.
    std::span<const platform::RunInput> inputs = {};
};

class QraOrderedWriter {
public:
    // Opens the temporary file and the scratch file.
    [[nodiscard]] static DatResult<QraOrderedWriter> create(const std::filesystem::path& target,
                                                            const QraOrderedWriterOptions& options);
    [[nodiscard]] static DatResult<QraOrderedWriter>
    create(const std::filesystem::path& target, platform::ProgressCounters* progress = nullptr,
           std::span<const platform::RunInput> inputs = {}) {
        return create(target, QraOrderedWriterOptions{.progress = progress, .inputs = inputs});
    }

    QraOrderedWriter(QraOrderedWriter&&) noexcept;
    QraOrderedWriter& operator=(QraOrderedWriter&&) noexcept;
    ~QraOrderedWriter();

    // Declares a namespace, which the archive lists even when it holds no entry: the client's
    // mount order counts an archive's namespaces. Any time before finish().
    [[nodiscard]] DatResult<void> declare_namespace(std::string_view namespace_);
    // Copies the payload as it is, with its size and compressed flag, and writes the entry with
    // the options' marks (the level is not used). Fails for a key that does not come after the
    // one before it (DuplicateNamespacedId when it is the same key), a label that the namespace
    // rules reject, an id that does not fit in 32 bits, one entry more than an index can hold,
    // a payload that cannot be read (or, when payloads are checked, decompressed to the entry's
    // size, with the reader's error) and a write that fails. The writer is spent after a
    // failure.
    [[nodiscard]] DatResult<void> add_stored(std::string_view namespace_, std::uint64_t file_id,
                                             const QraStoredCopy& copy,
                                             const QraEntryOptions& options = {});
    // Appends the namespace metadata and the index, writes the header and puts the archive in
    // the target's place. The writer is spent afterwards.
    [[nodiscard]] DatResult<QraWriteTotals> finish();

private:
    struct State;
    explicit QraOrderedWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quellmar::dat
