// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_ordered_writer.hpp"

#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/scratch_file.hpp"
#include "read/decompress_zstd.hpp"
#include "write/archive_layout.hpp"
#include "write/archive_output.hpp"
#include "write/copied_payloads.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quellmar::dat {

namespace {

using platform::ByteBuffer;

// Index records are gathered into appends of this size, and read back in pieces of it.
constexpr std::size_t kRecordChunk = std::size_t{1} << 20;

[[nodiscard]] DatError spent() {
    return DatError::other("the archive writer was spent by an earlier failure or by finish()");
}

} // namespace

// Payloads go to the output as entries arrive, while their index records wait in a scratch file:
// metadata and index come after the last payload, and the counts are not final before then.
// finish() appends both. An error can leave this half changed, so the public methods drop the
// whole State on failure.
struct QraOrderedWriter::State {
    State(platform::OutputFile file_, platform::ScratchFile records_, ByteBuffer chunk_,
          const QraOrderedWriterOptions& options)
        : file(std::move(file_)), records(std::move(records_)), chunk(std::move(chunk_)),
          progress(options.progress), check_payloads(options.check_payloads) {}

    platform::OutputFile file;
    std::optional<ArchiveOutput> output; // into `file`, which never moves: State lives on the heap
    platform::ScratchFile records;       // the index, in order, as far as it has been written out
    ByteBuffer chunk;                    // the records not yet written out
    // Bytes of `chunk` in use, a whole number of records.
    std::size_t chunked = 0;
    // May be null, in which case no progress is counted.
    platform::ProgressCounters* progress = nullptr;
    bool check_payloads = false;
    EntryReader checker;                                     // for check_payloads
    std::map<ResourceNamespace, std::uint32_t> entry_counts; // every namespace named, in order
    // The namespace of the last entry, and its id.
    std::optional<ResourceNamespace> last_namespace;
    // The label as the caller gave it, so that a run of entries in one namespace is recognised by
    // comparing strings, without validating the label each time.
    std::string last_label;
    std::uint32_t last_id = 0;
    // Where each payload copied so far lies in the output; the archives they came from are
    // kept open so that no other can take an address that the map remembers.
    CopiedPayloads copied;
    std::unordered_map<const QraReader*, std::shared_ptr<const QraReader>> sources;
    // Reused from payload to payload, and replaced only when one does not fit.
    ByteBuffer payload;
    QraWriteTotals totals;

    // A namespace that is declared but gets no entry stays at count 0 and is still listed in the
    // metadata.
    DatResult<void> declare(std::string_view label) {
        auto namespace_ = stored_namespace(label);
        if (!namespace_)
            return tl::unexpected(std::move(namespace_.error()));
        // A namespace already in the map passes even at the limit, as it adds no record.
        if (!entry_counts.contains(*namespace_) && entry_counts.size() >= kMaxArchiveNamespaces)
            return tl::unexpected(DatError::other(
                fmt::format("an archive holds at most {} namespaces, and {} would be one more",
                            kMaxArchiveNamespaces, label)));
        // Leaves the count alone when the namespace is already there, so declaring it again after
        // its entries loses nothing.
        entry_counts.try_emplace(*namespace_, 0);
        return {};
    }

    // Takes the key as the next one of the index, or says why it cannot be.
    DatResult<void> take_key(std::string_view label, std::uint64_t file_id) {
        if (auto fits = check_file_id(label, file_id); !fits)
            return fits;
        if (totals.entries >= kMaxArchiveEntries)
            return tl::unexpected(too_many_entries(label, file_id));
        const auto id = static_cast<std::uint32_t>(file_id);
        // Before the first entry `last_label` is empty and would match an empty label; testing
        // `last_namespace` sends that one to validation instead.
        if (last_namespace && label == last_label) {
            if (id == last_id)
                return tl::unexpected(DatError::duplicate_namespaced_id(last_label, id));
            if (id < last_id)
                return tl::unexpected(out_of_order(label, id));
        } else {
            // In a new namespace the ids start over: ("a", 9) may be followed by ("b", 1), but not
            // by ("a", 8). Different labels have different stored bytes, since NUL is refused, so
            // only a smaller namespace needs refusing here.
            auto namespace_ = stored_namespace(label);
            if (!namespace_)
                return tl::unexpected(std::move(namespace_.error()));
            if (last_namespace && *namespace_ < *last_namespace)
                return tl::unexpected(out_of_order(label, id));
            if (auto declared = declare(label); !declared)
                return declared;
            last_namespace = std::move(*namespace_);
            last_label.assign(label);
        }
        last_id = id;
        // The lookup cannot miss: `last_namespace` is set only after declare() has put it in the
        // map, and nothing is removed from there.
        ++entry_counts.find(*last_namespace)->second;
        return {};
    }

    // Must be called before `last_label` and `last_id` take the new key, as they name the entry
    // before it.
    DatError out_of_order(std::string_view label, std::uint32_t id) const {
        return DatError::other(fmt::format("entry {} comes after {}, not in index order",
                                           key_text(label, id), key_text(last_label, last_id)));
    }

    // Reads a compressed payload as the reader would serve it: frames of the entry's size in
    // all, decoded a window at a time, with the reader's errors.
    DatResult<void> check_payload(const QraEntry& entry, std::span<const std::uint8_t> stored) {
        if (!entry.compressed())
            return {};
        // The decoded pieces are thrown away, since only an error matters; an empty piece marks
        // the end.
        checker.start(stored, entry);
        while (true) {
            auto piece = checker.next();
            if (!piece)
                return tl::unexpected(std::move(piece.error()));
            if (piece->empty())
                return {};
        }
    }

    // Where the copy's payload lies in the output, written now if no earlier copy wrote it.
    DatResult<std::uint64_t> place_payload(const QraStoredCopy& copy) {
        // The size is part of the key only when payloads are checked, because the check depends on
        // it. If two entries name the same 100 stored bytes with sizes 300 and 400, the second is
        // then checked on its own; unchecked, the size does not keep them from sharing one copy.
        const PayloadSource source{copy.archive.get(), copy.entry.offset, copy.entry.comp_size,
                                   check_payloads ? copy.entry.size : 0, copy.entry.compressed()};
        if (const auto found = copied.find(source))
            return *found;
        // Taken before anything is appended, since the position moves on with the bytes written.
        const std::uint64_t offset = output->position();
        // Unchecked, the bytes go from file to file in the kernel, as far as it copies them.
        std::uint64_t done = 0;
        if (!check_payloads) {
            auto kernel_copied = output->copy_payload(*copy.archive, copy.entry);
            if (!kernel_copied)
                return tl::unexpected(std::move(kernel_copied.error()));
            done = *kernel_copied;
        }
        // The kernel may have copied only part: of 1000 bytes with 600 done, the last 400 are read
        // and written here.
        if (done < copy.entry.comp_size)
            if (auto written = read_and_write(copy, done); !written)
                return tl::unexpected(std::move(written.error()));
        // The archive is held before its address goes into `copied`, so that no remembered address
        // is without an owner.
        sources.try_emplace(copy.archive.get(), copy.archive);
        copied.insert(source, offset);
        // Reached only for a payload written now; entries that share an earlier one add nothing to
        // these totals or to the progress.
        totals.payloads += 1;
        totals.payload_bytes += copy.entry.comp_size;
        if (progress != nullptr)
            progress->add_bytes(copy.entry.comp_size);
        return offset;
    }

    // Reads the copy's payload from byte `from` on (checked first, when payloads are) and
    // appends it.
    DatResult<void> read_and_write(const QraStoredCopy& copy, std::uint64_t from) {
        // The old contents need not survive the growth, as the read below fills the buffer anew.
        // The minimum of 64 KiB spares a reallocation for each slightly larger small payload.
        if (payload.size() < copy.entry.comp_size || payload.empty()) {
            auto grown = ByteBuffer::try_uninitialized(
                std::max<std::size_t>(copy.entry.comp_size, 64 * 1024));
            if (!grown)
                return tl::unexpected(DatError(platform::IoError::out_of_memory()));
            payload = std::move(*grown);
        }
        const auto rest = static_cast<std::size_t>(copy.entry.comp_size - from);
        const std::span<std::uint8_t> bytes = payload.span().first(rest);
        // A continued read addresses the file itself: a payload at 5000 with 600 bytes copied goes
        // on at 5600.
        if (auto read = from == 0
                            ? copy.archive->read_entry_payload_into(copy.entry, payload.span())
                            : copy.archive->read_file_bytes_into(copy.entry.offset + from, bytes);
            !read)
            return read;
        // Here `bytes` is the whole payload, since place_payload leaves `from` at 0 when it
        // checks. Checking before the write keeps a payload that fails out of the output.
        if (check_payloads)
            if (auto checked = check_payload(copy.entry, bytes); !checked)
                return checked;
        return output->write(bytes);
    }

    DatResult<void> add_record(const QraEntry& entry) {
        // Records are never split between flushes. At 60 bytes each, 17476 of them fill 1048560 of
        // the chunk's 1048576 bytes, and the 16 left over make the next one flush first.
        if (kRecordChunk - chunked < QraEntry::kSize)
            if (auto flushed = flush_records(); !flushed)
                return flushed;
        entry.encode(
            std::span<std::uint8_t, QraEntry::kSize>(chunk.data() + chunked, QraEntry::kSize));
        chunked += QraEntry::kSize;
        return {};
    }

    DatResult<void> flush_records() {
        if (auto appended = records.append(chunk.span().first(chunked)); !appended)
            return tl::unexpected(DatError(appended.error()));
        chunked = 0;
        return {};
    }

    // The key is taken first, so that an entry out of order is refused before its payload is
    // written. By the time the payload fails, the key has already been counted, and the State
    // can't be used further.
    DatResult<void> add(std::string_view label, std::uint64_t file_id, const QraStoredCopy& copy,
                        const QraEntryOptions& options) {
        if (auto taken = take_key(label, file_id); !taken)
            return taken;
        auto offset = place_payload(copy);
        if (!offset)
            return tl::unexpected(std::move(offset.error()));
        // Sizes and compression come from the source entry because the payload is copied as
        // stored; the offset is its new place, and the other fields are the caller's.
        const QraEntry entry{.namespace_ = last_namespace->bytes(),
                             .file_id = static_cast<std::uint32_t>(file_id),
                             .type_id = options.type_id,
                             .offset = *offset,
                             .size = copy.entry.size,
                             .comp_size = copy.entry.comp_size,
                             .flags = QraEntry::flags_byte(copy.entry.compressed(),
                                                           options.fallback, options.carried_flags),
                             .storage_id = options.storage_id,
                             .reserved = options.reserved};
        totals.entries += 1;
        // Counted for every entry, shared payload or not: two entries of size 300 on one stored
        // payload of 100 bytes add 600 here and 100 to `payload_bytes`.
        totals.data_bytes += entry.size;
        return add_record(entry);
    }

    DatResult<QraWriteTotals> finish() {
        // Has to come first: the loop below goes by the size of `records` and reuses `chunk` as
        // its copy buffer, which would overwrite records still waiting there.
        if (auto flushed = flush_records(); !flushed)
            return tl::unexpected(std::move(flushed.error()));
        const std::uint64_t metadata_offset = output->position();
        std::vector<ResourceNamespace> namespaces;
        std::vector<std::uint32_t> counts;
        namespaces.reserve(entry_counts.size());
        counts.reserve(entry_counts.size());
        // The map yields the namespaces in the order that take_key enforced on the entries, so the
        // start positions summed from these counts match the index.
        for (const auto& [namespace_, count] : entry_counts) {
            namespaces.push_back(namespace_);
            counts.push_back(count);
        }
        if (auto written = write_namespace_metadata(*output, namespaces, counts); !written)
            return tl::unexpected(std::move(written.error()));
        const std::uint64_t index_offset = output->position();
        // Pieces may cut through a record, which does no harm as the bytes are copied unchanged:
        // 2.5 MiB go as 1, 1 and 0.5 MiB. Without entries the loop does not run.
        for (std::uint64_t done = 0; done < records.size();) {
            const auto piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(kRecordChunk, records.size() - done));
            if (auto read = records.read_exact_at(chunk.span().first(piece), done); !read)
                return tl::unexpected(DatError(read.error()));
            if (auto written = output->write(chunk.span().first(piece)); !written)
                return tl::unexpected(std::move(written.error()));
            done += piece;
        }
        totals.archive_bytes = output->position();
        if (auto completed =
                output->complete(archive_header(totals.entries, metadata_offset, index_offset));
            !completed)
            return tl::unexpected(std::move(completed.error()));
        // The commit is the last step, so every earlier failure returns with the file uncommitted.
        if (auto committed = file.commit(); !committed)
            return tl::unexpected(DatError(committed.error()));
        return totals;
    }
};

DatResult<QraOrderedWriter> QraOrderedWriter::create(const std::filesystem::path& target,
                                                     const QraOrderedWriterOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<QraOrderedWriter> {
            // Allocated before the output is opened, so that a lack of memory for it is reported
            // before any file is touched.
            auto chunk = ByteBuffer::try_uninitialized(kRecordChunk);
            if (!chunk)
                return tl::unexpected(DatError(platform::IoError::out_of_memory()));
            auto file = open_archive_output(target, options.inputs);
            if (!file)
                return tl::unexpected(std::move(file.error()));
            auto records = platform::ScratchFile::create_in(target.parent_path());
            if (!records)
                return tl::unexpected(DatError(records.error()));
            // The State must be in its final place on the heap before the output starts on its
            // file; an output started on the local `file` would be left referring to a moved-from
            // object.
            auto state = std::make_unique<State>(std::move(*file), std::move(*records),
                                                 std::move(*chunk), options);
            auto output = ArchiveOutput::start(state->file);
            if (!output)
                return tl::unexpected(std::move(output.error()));
            state->output.emplace(std::move(*output));
            return QraOrderedWriter(std::move(state));
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

QraOrderedWriter::QraOrderedWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here, where State is a complete type, as destroying the unique_ptr's object
// requires. A moved-from writer has no State and answers as a spent one.
QraOrderedWriter::QraOrderedWriter(QraOrderedWriter&&) noexcept = default;
QraOrderedWriter& QraOrderedWriter::operator=(QraOrderedWriter&&) noexcept = default;
QraOrderedWriter::~QraOrderedWriter() = default;

DatResult<void> QraOrderedWriter::declare_namespace(std::string_view namespace_) {
    if (!state_)
        return tl::unexpected(spent());
    auto declared = platform::out_of_memory_as_error(
        [&] { return state_->declare(namespace_); },
        [] { return DatError(platform::IoError::out_of_memory()); });
    // Any failure spends the writer, even a label that was merely refused; later calls then get
    // the error of spent().
    if (!declared)
        state_.reset();
    return declared;
}

DatResult<void> QraOrderedWriter::add_stored(std::string_view namespace_, std::uint64_t file_id,
                                             const QraStoredCopy& copy,
                                             const QraEntryOptions& options) {
    if (!state_)
        return tl::unexpected(spent());
    auto added = platform::out_of_memory_as_error(
        [&] { return state_->add(namespace_, file_id, copy, options); },
        [] { return DatError(platform::IoError::out_of_memory()); });
    // The failed entry may already be counted or partly written, so going on could produce an
    // index that does not match the payloads. Dropping the State leaves the output uncommitted.
    if (!added)
        state_.reset();
    return added;
}

DatResult<QraWriteTotals> QraOrderedWriter::finish() {
    if (!state_)
        return tl::unexpected(spent());
    // Moved out first, so that the writer is spent whether finishing succeeds or not, and the
    // State is released on return.
    std::unique_ptr<State> state = std::move(state_);
    return platform::out_of_memory_as_error(
        [&] { return state->finish(); },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

} // namespace quellmar::dat
