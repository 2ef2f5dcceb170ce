// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_writer.hpp"

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/ordered_results.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "read/namespace_metadata.hpp"
#include "write/archive_layout.hpp"
#include "write/archive_output.hpp"
#include "write/entry_data.hpp"
#include "write/prepared_payload.hpp"
#include "write/zstd_compressor.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace quellmar::dat {

namespace {

using platform::ByteBuffer;

// The level of an entry stored as it is.
constexpr int kStore = INT_MIN;
// The level of an entry whose frame comes made, from a compressed file: no zstd level, so that
// it shares a payload only with another such entry.
constexpr int kMadeFrame = INT_MIN + 1;

// One entry as added, and where finish() stored its payload: the index record.
struct PendingEntry {
    // Which alternative it holds decides how the payload is read, and whether find_shared_copies()
    // considers the entry.
    EntryData source;
    std::uint32_t namespace_ordinal = 0; // in the order namespaces were first named
    std::uint32_t file_id = 0;
    std::uint32_t type_id = 0;
    std::uint32_t size = 0; // the data's, as known when added, then as read
    // A zstd level, kStore or kMadeFrame; place() shares a payload only between entries of equal
    // level.
    int level = kStore;
    // Keeps the frame even when it is no smaller than the data, and has empty data compressed too.
    bool always_compress = false;
    std::uint8_t storage_id = 0;
    bool fallback = false;
    bool compressed = false;
    // Merged with compressed and fallback into the record's flags byte by QraEntry::flags_byte().
    std::uint8_t carried_flags = 0;
    std::uint16_t reserved = 0;
    // The length of the payload as it lies in the archive; entries that share a payload repeat
    // both this and the offset.
    std::uint32_t comp_size = 0;
    std::uint64_t offset = 0;
};

[[nodiscard]] tl::unexpected<DatError> out_of_memory() {
    return tl::unexpected(DatError(platform::IoError::out_of_memory()));
}

// Label -> ordinal, and the label named last: entries of one namespace tend to come together,
// and checking a label costs more than comparing it.
struct Namespaces {
    // Ordinals run from 0 without gaps, because each new one is the map's size and none is
    // removed; ranks_ is indexed by them. Walking the map gives the label order that the archive
    // uses.
    std::map<ResourceNamespace, std::uint32_t> ordinals;
    std::string last_label;
    // Empty until a label has been accepted, so that an empty last_label is not taken for a
    // remembered one.
    std::optional<std::uint32_t> last_ordinal;
};

} // namespace

struct QraWriter::State {
    Namespaces namespaces;
    std::deque<PendingEntry> entries;
    // A file's source holds only what add() on this table returned, so the table has to stay with
    // the entries until they are written.
    PathTable paths; // of the entries' files
};

namespace {

// Lays out the collected entries and writes the archive; lives for one finish() call.
class ArchiveWrite {
public:
    // Everything is held by reference, so the caller's state and options must outlive this object.
    ArchiveWrite(Namespaces& namespaces, std::deque<PendingEntry>& entries, const PathTable& paths,
                 const QraWriterOptions& options)
        : namespaces_(namespaces), entries_(entries), paths_(paths), options_(options) {}

    // Leaves the archive whole in `file`, uncommitted. A key added twice fails it before
    // anything is written.
    DatResult<QraWriteTotals> run(platform::OutputFile& file) {
        // The order matters: the check for repeated keys looks at neighbours only, and
        // shares_with_ and first_with_digest_ hold entry numbers, so the entries must not move
        // after this.
        sort_entries();
        if (auto unique = check_keys_unique(); !unique)
            return tl::unexpected(std::move(unique.error()));
        find_shared_copies();
        report_totals();
        // Set before write_payloads() starts the pipeline, because prepare() dereferences it.
        file_ = &file;
        auto output = ArchiveOutput::start(file);
        if (!output)
            return tl::unexpected(std::move(output.error()));
        if (auto written = write_payloads(*output); !written)
            return tl::unexpected(std::move(written.error()));
        if (auto written = write_metadata_and_index(*output); !written)
            return tl::unexpected(std::move(written.error()));
        // The index is the last thing appended and the header's room was counted at the start, so
        // the position is now the length of the whole archive.
        totals_.archive_bytes = output->position();
        if (auto completed = output->complete(header()); !completed)
            return tl::unexpected(std::move(completed.error()));
        return totals_;
    }

private:
    // By namespace label, then id: the layout depends on the set of keys alone.
    void sort_entries() {
        std::uint32_t rank = 0;
        ranks_.resize(namespaces_.ordinals.size());
        // If "b" was named first and "a" second, their ordinals are 0 and 1; the map yields "a"
        // then "b", so ranks_[1] becomes 0 and ranks_[0] becomes 1.
        for (const auto& [namespace_, ordinal] : namespaces_.ordinals)
            ranks_[ordinal] = rank++;
        const auto before = [&](const PendingEntry& a, const PendingEntry& b) {
            const std::uint32_t rank_a = ranks_[a.namespace_ordinal];
            const std::uint32_t rank_b = ranks_[b.namespace_ordinal];
            return rank_a != rank_b ? rank_a < rank_b : a.file_id < b.file_id;
        };
        // Entries taken from a listing come in this order already.
        if (!std::is_sorted(entries_.begin(), entries_.end(), before))
            std::sort(entries_.begin(), entries_.end(), before);
        // Indexed by rank, not by ordinal, and includes namespaces that were declared but have no
        // entries.
        sorted_namespaces_.reserve(namespaces_.ordinals.size());
        for (const auto& [namespace_, ordinal] : namespaces_.ordinals)
            sorted_namespaces_.push_back(namespace_);
    }

    DatResult<void> check_keys_unique() const {
        // Sorting has put equal keys side by side, so comparing neighbours finds each repeat. The
        // first in order is the one reported.
        const auto repeated = std::adjacent_find(
            entries_.begin(), entries_.end(), [](const PendingEntry& a, const PendingEntry& b) {
                return a.namespace_ordinal == b.namespace_ordinal && a.file_id == b.file_id;
            });
        if (repeated == entries_.end())
            return {};
        return tl::unexpected(DatError::duplicate_namespaced_id(
            std::string(sorted_namespaces_[ranks_[repeated->namespace_ordinal]].as_str()),
            repeated->file_id));
    }

    // Stored copies of one payload of one archive, which are written once: each points at the
    // first of them in index order.
    void find_shared_copies() {
        // Entries that are not stored copies keep this mark, as does the first copy of each
        // payload, which has to be written.
        shares_with_.assign(entries_.size(), kNotShared);
        std::map<std::tuple<const QraReader*, std::uint64_t, std::uint32_t, std::uint8_t>,
                 std::size_t>
            first;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (const auto* stored =
                    std::get_if<std::unique_ptr<const QraStoredCopy>>(&entries_[i].source)) {
                const QraStoredCopy& copy = **stored;
                // The archive is told apart by its reader's address, and the offset, stored length
                // and compressed flag pick the payload in it. The data size is not part of the
                // key, so each entry keeps its own.
                const auto key =
                    std::tuple(copy.archive.get(), copy.entry.offset, copy.entry.comp_size,
                               static_cast<std::uint8_t>(copy.entry.compressed()));
                // try_emplace leaves the first number in place: if entries 2, 5 and 9 are copies
                // of one payload, 5 and 9 both point at 2, never at each other. The target thus
                // has a lower number and is placed before them.
                if (const auto [found, added] = first.try_emplace(key, i); !added)
                    shares_with_[i] = static_cast<std::uint32_t>(found->second);
            }
    }

    void report_totals() {
        if (options_.progress == nullptr)
            return;
        // Entries that share a payload count in full, as write_payloads() also reports progress
        // for each entry. Files have not been read yet, so these are the sizes known when the
        // entries were added.
        std::uint64_t bytes = 0;
        for (const PendingEntry& entry : entries_)
            bytes += entry.size;
        options_.progress->add_units_total(entries_.size());
        options_.progress->add_bytes_total(bytes);
    }

    // Reads and compresses entries on the workers, and writes their payloads in index order.
    DatResult<void> write_payloads(ArchiveOutput& output) {
        // One compressor for each worker and one for the caller's thread.
        compressors_ = std::vector<ZstdCompressor>(std::max(options_.jobs, 1u) + 1);
        // The workers see only the entries that bring bytes of their own: a stored copy that
        // shares an earlier one's payload needs no work, and costs the pipeline nothing.
        std::vector<std::uint32_t> bearing;
        // The pipeline numbers its work by position in this list. With five entries of which entry
        // 3 shares with entry 1, the list is 0, 1, 2, 4, and work item 3 is entry 4.
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (shares_with_[i] == kNotShared)
                bearing.push_back(static_cast<std::uint32_t>(i));
        // Declared after the list that its function reads, so it is destroyed first, on an early
        // return too. The last argument supplies the result to use when memory runs out.
        platform::OrderedResults<DatResult<PreparedPayload>> pipeline(
            bearing.size(), options_.jobs,
            [&](std::size_t k, std::size_t worker) {
                return prepare(bearing[k], compressors_[worker]);
            },
            []() -> DatResult<PreparedPayload> { return out_of_memory(); });
        // Counts the results taken, and advances only for entries in the list above, which keeps
        // it in step with i as shared copies are passed over.
        std::size_t taken = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (shares_with_[i] != kNotShared) {
                place_shared_copy(i);
            } else {
                // Results are taken by entry order whatever order the workers finish in, so the
                // archive's layout does not depend on the number of jobs.
                auto payload = pipeline.take(taken++);
                if (!payload)
                    return tl::unexpected(std::move(payload.error()));
                if (auto placed = place(i, *payload, output); !placed)
                    return placed;
            }
            if (options_.progress != nullptr) {
                options_.progress->add_units(1);
                options_.progress->add_bytes(entries_[i].size);
            }
        }
        return {};
    }

    // On a worker: the entry's data and, when it is to be compressed and that pays, its frame.
    DatResult<PreparedPayload> prepare(std::size_t i, ZstdCompressor& compressor) const {
        // The caller's thread places entries while this runs, but changes only size, comp_size,
        // offset and compressed. Reading one of those here, or changing source, level or
        // always_compress in place(), would be a data race.
        const PendingEntry& entry = entries_[i];
        auto payload = read_entry_data(entry.source, paths_, *file_);
        // These go on as they were read: a failure, an entry to be stored, empty data that need
        // not be compressed, a stored copy, and a payload that has its frame. A kMadeFrame entry
        // has to leave here through its frame, as its level means nothing to the compressor.
        if (!payload || entry.level == kStore ||
            (payload->data.empty() && !entry.always_compress) || payload->copied ||
            payload->frame_size > 0)
            return payload;
        // Sized for the largest frame the data can give, so the buffer may be longer than the
        // frame; frame_size tells how much of it counts.
        auto frame = ByteBuffer::try_uninitialized(ZstdCompressor::bound(payload->data.size()));
        if (!frame)
            return out_of_memory();
        auto compressed =
            compressor.compress(payload->data, entry.level, frame->span(),
                                entry.always_compress ? ZstdCompressor::Gain::optional
                                                      : ZstdCompressor::Gain::required);
        // Running out of memory ends the write, but other failures, such as a frame that gains
        // nothing, leave frame_size at 0, and the entry is then stored uncompressed.
        if (!compressed && compressed.error() == ZstdCompressFailure::out_of_memory)
            return out_of_memory();
        if (compressed) {
            payload->frame = std::move(*frame);
            payload->frame_size = *compressed;
        }
        return payload;
    }

    // Points the entry at an identical payload already written, or writes its own.
    DatResult<void> place(std::size_t i, const PreparedPayload& payload, ArchiveOutput& output) {
        // The bytes of a stored copy come as they lay in their archive, so they bypass the digest
        // lookup; find_shared_copies() has dealt with repeats among them.
        if (payload.copied)
            return place_copy(i, payload, output);
        PendingEntry& entry = entries_[i];
        // Replaces the size known when the entry was added, as a file may have changed since; the
        // index must describe the bytes that were read.
        entry.size = static_cast<std::uint32_t>(payload.data_size());
        totals_.entries += 1;
        totals_.data_bytes += entry.size;
        // Empty data is not looked up or remembered. Each empty entry records the current position
        // and counts as a payload of its own.
        if (entry.size != 0) {
            // The key only narrows the search, as different pairs can meet: digest 8 at level 3
            // and digest 9 at level 2 both give 11. The comparisons below decide, so such a clash
            // cannot join different payloads.
            const std::uint64_t key = payload.digest ^ static_cast<std::uint64_t>(entry.level);
            // Equal data is not enough: another level gives another frame, and always_compress can
            // keep a frame where the other entry was stored plain. For a frame that came made, the
            // stored bytes are compared instead of the data.
            if (const auto found = first_with_digest_.find(key); found != first_with_digest_.end())
                if (const PendingEntry& earlier = entries_[found->second];
                    earlier.size == entry.size && earlier.level == entry.level &&
                    earlier.always_compress == entry.always_compress &&
                    holds_the_same_data(earlier.source, paths_,
                                        entry.level == kMadeFrame ? payload.stored()
                                                                  : payload.data)) {
                    // Nothing is written, so payloads and payload_bytes stay as they are, while
                    // entries and data_bytes have already counted this entry.
                    entry.offset = earlier.offset;
                    entry.comp_size = earlier.comp_size;
                    entry.compressed = earlier.compressed;
                    return {};
                }
            // A key that is taken keeps its first entry. This entry's offset is filled in below,
            // before a later entry can find it here.
            first_with_digest_.try_emplace(key, i);
        }
        const auto stored = payload.stored();
        // Taken before the write, which moves the position past the payload.
        entry.offset = output.position();
        entry.comp_size = static_cast<std::uint32_t>(stored.size());
        entry.compressed = payload.frame_size > 0;
        totals_.payloads += 1;
        totals_.payload_bytes += stored.size();
        return output.write(stored);
    }

    // A stored copy keeps its size and compressed flag, and shares what its archive shared.
    void take_copied_fields(PendingEntry& entry) {
        // The entry must hold a stored copy, or std::get throws. place_shared_copy() meets this
        // because shares_with_ is set only for such entries.
        const QraEntry& copied =
            std::get<std::unique_ptr<const QraStoredCopy>>(entry.source)->entry;
        entry.size = copied.size;
        entry.compressed = copied.compressed();
        totals_.entries += 1;
        totals_.data_bytes += entry.size;
    }

    void place_shared_copy(std::size_t i) {
        PendingEntry& entry = entries_[i];
        take_copied_fields(entry);
        // The first copy has a lower number, so its offset and comp_size are final by now.
        entry.offset = entries_[shares_with_[i]].offset;
        entry.comp_size = entries_[shares_with_[i]].comp_size;
    }

    DatResult<void> place_copy(std::size_t i, const PreparedPayload& payload,
                               ArchiveOutput& output) {
        PendingEntry& entry = entries_[i];
        take_copied_fields(entry);
        entry.offset = output.position();
        // The data here is the payload as stored, compressed or not, so its length is comp_size,
        // while size came from the source archive's record.
        entry.comp_size = static_cast<std::uint32_t>(payload.data.size());
        totals_.payloads += 1;
        totals_.payload_bytes += payload.data.size();
        return output.write(payload.data);
    }

    DatResult<void> write_metadata_and_index(ArchiveOutput& output) {
        metadata_offset_ = output.position();
        // Starts at zero for each namespace, so one that was only declared is still written, with
        // a count of 0.
        std::vector<std::uint32_t> counts(sorted_namespaces_.size());
        for (const PendingEntry& entry : entries_)
            ++counts[ranks_[entry.namespace_ordinal]];
        if (auto written = write_namespace_metadata(output, sorted_namespaces_, counts); !written)
            return written;
        // The metadata's length is known only once it is written, so the index offset is read from
        // the output afterwards.
        index_offset_ = output.position();
        for (const PendingEntry& pending : entries_) {
            // Built only now, because offset, comp_size and the compressed flag are settled by
            // placing the payloads. Ordinals never reach the file; the label's bytes do.
            const QraEntry entry{.namespace_ =
                                     sorted_namespaces_[ranks_[pending.namespace_ordinal]].bytes(),
                                 .file_id = pending.file_id,
                                 .type_id = pending.type_id,
                                 .offset = pending.offset,
                                 .size = pending.size,
                                 .comp_size = pending.comp_size,
                                 .flags = QraEntry::flags_byte(pending.compressed, pending.fallback,
                                                               pending.carried_flags),
                                 .storage_id = pending.storage_id,
                                 .reserved = pending.reserved};
            // Records have a fixed size and follow the sorted order, so record n begins n *
            // QraEntry::kSize bytes after index_offset_.
            std::array<std::uint8_t, QraEntry::kSize> bytes{};
            entry.encode(bytes);
            if (auto written = output.write(bytes); !written)
                return written;
        }
        return {};
    }

    QraHeader header() const {
        // Valid only after write_metadata_and_index(), which sets both offsets; until then they
        // are 0.
        return archive_header(entries_.size(), metadata_offset_, index_offset_);
    }

    Namespaces& namespaces_;
    std::deque<PendingEntry>& entries_;
    const PathTable& paths_;
    const QraWriterOptions& options_;
    const platform::OutputFile* file_ = nullptr; // which no file read may be
    std::vector<std::uint32_t> ranks_;           // ordinal -> position in label order
    // Indexed by the values in ranks_.
    std::vector<ResourceNamespace> sorted_namespaces_;
    // The first entry whose payload has a digest (mixed with its level): where an identical
    // payload is looked for.
    std::unordered_map<std::uint64_t, std::size_t> first_with_digest_;
    // Entry numbers fit in 32 bits (kMaxArchiveEntries), and these hold one per entry.
    static constexpr std::uint32_t kNotShared = ~std::uint32_t{0};
    std::vector<std::uint32_t> shares_with_; // the first stored copy of the same payload
    // Indexed by the pipeline's worker number and sized before the pipeline starts, as growing it
    // later would move compressors that are in use.
    std::vector<ZstdCompressor> compressors_;
    std::uint64_t metadata_offset_ = 0;
    std::uint64_t index_offset_ = 0;
    // entries and data_bytes count each entry, payloads and payload_bytes only what was written.
    // Two entries sharing one 100-byte payload stored plain give 2 and 200 against 1 and 100.
    QraWriteTotals totals_;
};

// The ordinal of the label's namespace, which it gets when first named.
DatResult<std::uint32_t> namespace_ordinal(Namespaces& namespaces, std::string_view label) {
    if (namespaces.last_ordinal && label == namespaces.last_label)
        return *namespaces.last_ordinal;
    auto namespace_ = stored_namespace(label);
    if (!namespace_)
        return tl::unexpected(std::move(namespace_.error()));
    std::uint32_t ordinal = 0;
    if (const auto found = namespaces.ordinals.find(*namespace_);
        found != namespaces.ordinals.end()) {
        ordinal = found->second;
    } else {
        // Checked only for a new label, so entries can still join the namespaces of a full
        // archive.
        if (namespaces.ordinals.size() >= kMaxArchiveNamespaces)
            return tl::unexpected(DatError::other(
                fmt::format("an archive holds at most {} namespaces, and {} would be one more",
                            kMaxArchiveNamespaces, label)));
        // The size before insertion: the first namespace gets 0, the next 1.
        ordinal = static_cast<std::uint32_t>(namespaces.ordinals.size());
        namespaces.ordinals.emplace(*namespace_, ordinal);
    }
    // Remembered only after the label has been accepted, so a refused label is checked again each
    // time it comes.
    namespaces.last_label.assign(label);
    namespaces.last_ordinal = ordinal;
    return ordinal;
}

// Checks an entry and keeps it. A refused entry leaves nothing behind; one that memory ran out
// for may leave its namespace declared.
DatResult<void> add_entry(Namespaces& namespaces, std::deque<PendingEntry>& entries,
                          std::string_view namespace_, std::uint64_t file_id, std::uint64_t size,
                          EntryData& source, const QraEntryOptions& options) {
    // The checks that change nothing come first, since namespace_ordinal() may add a namespace.
    // They also guard the casts to 32 bits below, which would silently drop the upper bits of a
    // larger id or size.
    if (auto fits = check_file_id(namespace_, file_id); !fits)
        return fits;
    if (size > kMaxEntryData)
        return tl::unexpected(DatError::other(
            fmt::format("entry {} holds {} bytes, more than the {} that an entry can hold",
                        key_text(namespace_, file_id), size, kMaxEntryData)));
    if (options.zstd_level && !ZstdCompressor::level_is_valid(*options.zstd_level))
        return tl::unexpected(
            DatError::other(fmt::format("entry {}: zstd has no compression level {}",
                                        key_text(namespace_, file_id), *options.zstd_level)));
    if (entries.size() >= kMaxArchiveEntries)
        return tl::unexpected(too_many_entries(namespace_, file_id));
    // The last step that can refuse the entry. At this point a new namespace is recorded just
    // before its first entry.
    auto ordinal = namespace_ordinal(namespaces, namespace_);
    if (!ordinal)
        return tl::unexpected(std::move(ordinal.error()));
    // The source is moved from only here, after all checks. A repeated key is accepted at this
    // point and found when the archive is written.
    entries.push_back(PendingEntry{.source = std::move(source),
                                   .namespace_ordinal = *ordinal,
                                   .file_id = static_cast<std::uint32_t>(file_id),
                                   .type_id = options.type_id,
                                   .size = static_cast<std::uint32_t>(size),
                                   .level = options.zstd_level.value_or(kStore),
                                   .always_compress = options.always_compress,
                                   .storage_id = options.storage_id,
                                   .fallback = options.fallback,
                                   .carried_flags = options.carried_flags,
                                   .reserved = options.reserved});
    return {};
}

// The length of the file at `path` as its status gives it now: what an entry read from it is
// taken to hold until it is read.
DatResult<std::uint64_t> size_now(const std::filesystem::path& path) {
    struct stat status {};
    // stat follows symbolic links, so the length is that of the file a link leads to.
    if (::stat(path.c_str(), &status) != 0)
        return tl::unexpected(DatError::path_error(path, platform::IoError::from_errno(errno)));
    return static_cast<std::uint64_t>(status.st_size);
}

} // namespace

bool begins_as_zstd_frame(std::span<const std::uint8_t> start) {
    // Shorter input cannot hold a magic number, and reading it would run past the span.
    if (start.size() < 4)
        return false;
    // Read as little-endian on any machine: the bytes 28 B5 2F FD give 0xFD2FB528, the current
    // format. Each byte is widened before its shift, as shifting a promoted int by 24 could reach
    // the sign bit.
    const std::uint32_t magic = std::uint32_t{start[0]} | (std::uint32_t{start[1]} << 8) |
                                (std::uint32_t{start[2]} << 16) | (std::uint32_t{start[3]} << 24);
    // The current format, 0.2 to 0.7, and 0.1, whose magic number is stored big-endian.
    return (magic >= 0xFD2FB522 && magic <= 0xFD2FB528) || magic == 0x1EB52FFD;
}

platform::OutputOptions archive_output_options(std::span<const platform::RunInput> inputs) {
    return {.cannot_stream = kArchiveCannotStream, .inputs = inputs, .durable = true};
}

DatResult<void> check_archive_target(const std::filesystem::path& target,
                                     std::span<const platform::RunInput> inputs) {
    // Judged by the same options that open_archive_output() uses, so that the early check and the
    // real opening apply one set of rules.
    auto checked = platform::OutputFile::check(target, archive_output_options(inputs));
    if (!checked)
        return tl::unexpected(output_failure(checked.error()));
    return {};
}

DatResult<platform::OutputFile> open_archive_output(const std::filesystem::path& target,
                                                    std::span<const platform::RunInput> inputs) {
    auto opened = platform::OutputFile::open(target, archive_output_options(inputs));
    if (!opened)
        return tl::unexpected(output_failure(opened.error()));
    return std::move(*opened);
}

// No state exists yet; the first call that adds or declares something creates it.
QraWriter::QraWriter(QraWriterOptions options) : options_(options) {}
// The moves and the destructor are defaulted here, where State is complete, because destroying a
// unique_ptr to it needs the full type.
QraWriter::QraWriter(QraWriter&&) noexcept = default;
QraWriter& QraWriter::operator=(QraWriter&&) noexcept = default;
QraWriter::~QraWriter() = default;

DatResult<void> QraWriter::declare_namespace(std::string_view namespace_) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<void> {
            // Also true after a finish, which takes the state away, so the writer then starts
            // again from empty.
            if (!state_)
                state_ = std::make_unique<State>();
            auto ordinal = namespace_ordinal(state_->namespaces, namespace_);
            if (!ordinal)
                return tl::unexpected(std::move(ordinal.error()));
            return {};
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

std::size_t QraWriter::namespace_count() const {
    return state_ ? state_->namespaces.ordinals.size() : 0;
}

DatResult<void> QraWriter::add(std::string_view namespace_, std::uint64_t file_id, ByteBuffer data,
                               const QraEntryOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<void> {
            if (!state_)
                state_ = std::make_unique<State>();
            // Read before the buffer is moved into the source on the next line.
            const std::uint64_t size = data.size();
            EntryData source{std::move(data)};
            return add_entry(state_->namespaces, state_->entries, namespace_, file_id, size, source,
                             options);
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

DatResult<void> QraWriter::add_file(std::string_view namespace_, std::uint64_t file_id,
                                    const std::filesystem::path& path,
                                    const QraEntryOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<void> {
            // Examined first, so a file that cannot be found is refused now and not when the
            // archive is written.
            auto size = size_now(path);
            if (!size)
                return tl::unexpected(std::move(size.error()));
            if (!state_)
                state_ = std::make_unique<State>();
            EntryData source{SourceFile{state_->paths.add(path)}};
            return add_entry(state_->namespaces, state_->entries, namespace_, file_id, *size,
                             source, options);
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

DatResult<void> QraWriter::add_compressed_file(std::string_view namespace_, std::uint64_t file_id,
                                               const std::filesystem::path& path,
                                               std::uint32_t size, const QraEntryOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<void> {
            // Only whether the file can be examined matters: its length is that of the compressed
            // file, while the entry's size is that of the data, which the caller gives.
            if (auto examined = size_now(path); !examined)
                return tl::unexpected(std::move(examined.error()));
            if (!state_)
                state_ = std::make_unique<State>();
            EntryData source{CompressedFile{state_->paths.add(path), size}};
            QraEntryOptions made = options;
            // The frame is already made, so a level in the caller's options is dropped before
            // add_entry() can check or keep it.
            made.zstd_level = std::nullopt;
            if (auto added = add_entry(state_->namespaces, state_->entries, namespace_, file_id,
                                       size, source, made);
                !added)
                return added;
            // Set afterwards because add_entry() would refuse or misread this mark as a level. The
            // entry just added is the last one, as sorting waits until the write.
            state_->entries.back().level = kMadeFrame;
            return {};
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

DatResult<void> QraWriter::add_stored(std::string_view namespace_, std::uint64_t file_id,
                                      QraStoredCopy copy, const QraEntryOptions& options) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<void> {
            if (!state_)
                state_ = std::make_unique<State>();
            // Read before the copy is moved into its own allocation.
            const std::uint64_t size = copy.entry.size;
            EntryData source{std::make_unique<const QraStoredCopy>(std::move(copy))};
            QraEntryOptions stored = options;
            // Without a level the entry becomes kStore, and prepare() passes its bytes on without
            // compressing them.
            stored.zstd_level = std::nullopt;
            return add_entry(state_->namespaces, state_->entries, namespace_, file_id, size, source,
                             stored);
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

DatResult<QraWriteTotals> QraWriter::finish(const std::filesystem::path& target,
                                            std::span<const platform::RunInput> inputs) {
    auto output = open_archive_output(target, inputs);
    if (!output) {
        // finish_into() has not run and so has not taken the state; dropping it here leaves the
        // writer empty after this failure as after the others.
        state_.reset();
        return tl::unexpected(std::move(output.error()));
    }
    auto totals = finish_into(*output);
    if (!totals)
        return totals; // the output removes what it wrote
    // Comes last, once the header is in place, so a failed write returns before it and never
    // commits a partial archive.
    if (auto committed = output->commit(); !committed)
        return tl::unexpected(DatError(committed.error()));
    return totals;
}

DatResult<QraWriteTotals> QraWriter::finish_into(platform::OutputFile& output) {
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<QraWriteTotals> {
            // A writer to which nothing was added still writes an archive, with no entries.
            if (!state_)
                state_ = std::make_unique<State>();
            // Taken out of the writer before any work, so the entries are released on success, on
            // failure and when memory runs out. The local must be declared before the ArchiveWrite
            // that refers to it.
            State state = std::move(*state_);
            state_.reset();
            ArchiveWrite write(state.namespaces, state.entries, state.paths, options_);
            return write.run(output);
        },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

} // namespace quellmar::dat
