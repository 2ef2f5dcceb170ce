// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_check.hpp"

#include "decompress_zstd.hpp"
#include "payload_window.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/dat/span_order.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>

namespace quellmar::dat {

namespace {

// Index entries read at once: 1 MiB.
constexpr std::size_t kBlockEntries = (std::size_t{1} << 20) / QraEntry::kSize;
// Payload buffers start at this size and grow to the largest entry met.
constexpr std::size_t kFirstBufferSize = std::size_t{64} << 10;

// A namespace field as text: its bytes up to the first zero byte, with anything but printable
// ASCII written as \xNN, since the field is never validated.
std::string field_text(const ResourceNamespace::Bytes& field) {
    std::string text;
    for (const std::uint8_t byte : field) {
        if (byte == 0)
            break;
        // The backslash is escaped too, so that text already in the field cannot pass for an
        // escape: the four characters \x41 come out as \x5Cx41, while a byte 0x1F comes out as
        // \x1F.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\')
            text += static_cast<char>(byte);
        else
            text += fmt::format("\\x{:02X}", byte);
    }
    return text;
}

// A half-open byte range [begin, end) of the archive file that payloads should stay out of; `name`
// goes into the warning.
struct Region {
    const char* name;
    std::uint64_t begin;
    std::uint64_t end;
};

} // namespace

// Adds field by field, so that the totals of ranges checked separately can be summed into one.
ArchiveCheckTotals& ArchiveCheckTotals::operator+=(const ArchiveCheckTotals& other) {
    entries += other.entries;
    errors += other.errors;
    warnings += other.warnings;
    bytes_read += other.bytes_read;
    bytes_decompressed += other.bytes_decompressed;
    return *this;
}

// What is worth keeping from one call to the next: buffers that have already grown, the
// decompressor and the payload window. Each range writes into these same buffers, so two ranges
// must not be checked at once through one checker.
struct ArchiveChecker::State {
    ByteBuffer index_block;
    ByteBuffer payload;
    ByteBuffer output;
    ZstdDecompressor zstd;
    PayloadWindow window;
};

namespace {

// Checks one range of one archive; lives for one check_entries call.
class RangeCheck {
public:
    RangeCheck(const QraReader& archive, const ArchiveChecker::Report& report, bool read_payloads,
               ByteBuffer& payload, ByteBuffer& output, ZstdDecompressor& zstd,
               PayloadWindow& window)
        : archive_(archive), report_(report), read_payloads_(read_payloads), payload_(payload),
          output_(output), zstd_(zstd), window_(window) {
        // The window outlives this object and may have served another archive in an earlier call,
        // so it is reset before the first payload of this range.
        window_.reset();
        const QraHeader& header = archive.header();
        const std::uint64_t index_end =
            header.index_offset + std::uint64_t{header.entry_count} * QraEntry::kSize;
        // The metadata block ends where the index begins, so its start is found by subtraction.
        // With index_offset 1000, metadata_size 200 and 10 entries, the block is 800..1000 and the
        // index 1000..1600.
        regions_ = {Region{"header", 0, QraHeader::kSize},
                    Region{"namespace metadata block", header.index_offset - header.metadata_size,
                           header.index_offset},
                    Region{"index", header.index_offset, index_end}};
    }

    ArchiveCheckTotals totals;

    // Checks one entry, which `following` (whole index records) follows in the index; fails
    // only when the memory to check it cannot be had.
    [[nodiscard]] DatResult<void> entry(const NamespaceSpan& span, std::uint32_t position,
                                        const QraEntry& entry,
                                        std::optional<std::uint32_t> previous_id,
                                        std::span<const std::uint8_t> following) {
        // Counted before the checks, so an entry with findings is included.
        ++totals.entries;
        // Counts a finding and reports it in one step, so that the totals agree with what the
        // caller was told.
        const auto finding = [&](FindingSeverity severity, std::string text) {
            ++(severity == FindingSeverity::error ? totals.errors : totals.warnings);
            report_(ArchiveFinding{severity, span.namespace_, entry.file_id, position,
                                   std::move(text)});
        };
        // Without a previous id, at the start of a span or when that id could not be read, the
        // entry passes as ascending. The comparison is with the direct neighbour: in 5, 9, 3, 4
        // the 3 is reported and the 4 is not.
        const IdStep step = previous_id ? id_step(*previous_id, entry.file_id) : IdStep::ascends;
        if (step == IdStep::descends)
            finding(FindingSeverity::error,
                    fmt::format("id 0x{:08X} follows 0x{:08X}: the span's ids must ascend, and "
                                "lookups may miss this entry and others",
                                entry.file_id, *previous_id));
        else if (step == IdStep::repeats)
            finding(FindingSeverity::error,
                    fmt::format("id 0x{:08X} repeats the entry before it: only one of the copies "
                                "is reachable",
                                entry.file_id));
        if (entry.namespace_ != span.namespace_.bytes())
            finding(FindingSeverity::warning,
                    fmt::format("the entry's namespace field \"{}\" differs from its span's "
                                "label",
                                field_text(entry.namespace_)));
        // A stored payload is read by its comp_size alone, so a different size does not stop the
        // checks below.
        if (!entry.compressed() && entry.size != entry.comp_size)
            finding(FindingSeverity::warning,
                    fmt::format("stored entry's size {} differs from its comp_size {}", entry.size,
                                entry.comp_size));
        // An entry refused here gets this one error and neither the overlap test nor a payload
        // read. The return is a success, so the range goes on with the next entry.
        if (auto in_file = archive_.check_entry_range(entry); !in_file) {
            finding(FindingSeverity::error, in_file.error().text());
            return {};
        }
        const std::uint64_t end = entry.offset + entry.comp_size;
        // Two half-open ranges overlap when each begins before the other ends: a payload 950..1050
        // meets a block 800..1000, while one that starts at 1600 does not meet an index that ends
        // at 1600. The size tests are needed because an empty payload at 900 would otherwise count
        // as overlapping 800..1000. A payload that crosses several regions gets a warning for
        // each.
        for (const Region& region : regions_)
            if (entry.comp_size > 0 && region.begin < region.end && entry.offset < region.end &&
                region.begin < end)
                finding(FindingSeverity::warning,
                        fmt::format("payload {}..{} overlaps the {} ({}..{})", entry.offset, end,
                                    region.name, region.begin, region.end));
        if (!read_payloads_)
            return {};
        // Two layers of result: the outer error means that memory ran out and ends the whole
        // check, while a text inside a successful result is a fault of this entry and becomes a
        // finding.
        auto failure = read_payload(entry, following);
        if (!failure)
            return tl::unexpected(std::move(failure.error()));
        if (*failure)
            finding(FindingSeverity::error, std::move(**failure));
        return {};
    }

    // A failure to read the index at `position`; the rest of the range is not checked.
    void unreadable_index(const NamespaceSpan& span, std::uint32_t position, std::uint32_t end,
                          const DatError& error) {
        // Counts the error itself, since there is no entry and so no file id to report. The
        // entries that could not be read are not added to `totals.entries`.
        ++totals.errors;
        report_(ArchiveFinding{
            FindingSeverity::error, span.namespace_, std::nullopt, position,
            fmt::format("index entries {}..{} cannot be read, and are not checked: {}", position,
                        end, error.text())});
    }

private:
    // The text of what went wrong in reading, decompressing and measuring the payload; an
    // error when the memory to read it cannot be had, which says nothing about the archive.
    DatResult<std::optional<std::string>> read_payload(const QraEntry& entry,
                                                       std::span<const std::uint8_t> following) {
        std::span<const std::uint8_t> stored;
        // The window is asked first; when it gives nothing, the payload is read alone into the
        // checker's own buffer.
        if (auto held = window_.payload(archive_, entry, following)) {
            stored = *held;
        } else {
            if (!room(payload_, entry.comp_size))
                return tl::unexpected(DatError(platform::IoError::out_of_memory()));
            if (auto read = archive_.read_entry_payload_into(entry, payload_.span()); !read) {
                if (read.error().is_out_of_memory())
                    return tl::unexpected(std::move(read.error()));
                return read.error().text();
            }
            // The buffer is often larger than the payload, as it is kept from earlier entries;
            // what lies past comp_size is stale.
            stored = payload_.span().first(entry.comp_size);
        }
        // Counts payload bytes obtained by either way, not reads of the device.
        totals.bytes_read += entry.comp_size;
        // For a stored payload, having been read is the whole test.
        if (!entry.compressed())
            return std::nullopt;
        if (!room(output_, entry.size))
            return tl::unexpected(DatError(platform::IoError::out_of_memory()));
        // The output is cut to exactly the size the index declares, although the buffer may be
        // larger, so leftover room cannot hide a payload that decompresses to more.
        auto produced = zstd_.decompress(stored, output_.span().first(entry.size));
        // Must be told apart from the other failures, which become findings against the entry.
        if (!produced && produced.error() == ZstdFailure::out_of_memory)
            return tl::unexpected(decompression_error(entry, produced.error()));
        if (!produced)
            return decompression_error(entry, produced.error()).text();
        // Added before the size is checked, so output of the wrong length is counted as well.
        totals.bytes_decompressed += *produced;
        if (auto complete = check_decompressed_size(entry, *produced); !complete)
            return complete.error().text();
        return std::nullopt;
    }

    // Grows `buffer` to hold `size` bytes; false when the memory cannot be had.
    static bool room(ByteBuffer& buffer, std::size_t size) {
        // The second test makes a request for 0 bytes allocate a first buffer instead of passing
        // with an empty one. Requests of 10,000, 100,000 and 70,000 bytes give buffers of 65,536
        // and 100,000 bytes, the second of which also serves the third request.
        if (buffer.size() >= size && !buffer.empty())
            return true;
        auto grown = ByteBuffer::try_uninitialized(std::max(size, kFirstBufferSize));
        if (!grown)
            return false;
        // The old contents are dropped, not copied, so room() must come before the buffer is
        // filled.
        buffer = std::move(*grown);
        return true;
    }

    // The references point at the caller's arguments and at the checker's State, which must all
    // outlive this object.
    const QraReader& archive_;
    const ArchiveChecker::Report& report_;
    bool read_payloads_;
    ByteBuffer& payload_;
    ByteBuffer& output_;
    ZstdDecompressor& zstd_;
    PayloadWindow& window_;
    std::array<Region, 3> regions_{};
};

// The id of the entry at `position`, read alone; empty when it cannot be read.
DatResult<std::optional<std::uint32_t>> id_at(const QraReader& archive, std::uint32_t position) {
    std::array<std::uint8_t, QraEntry::kSize> record{};
    if (auto read = archive.read_index_entries(position, record); !read) {
        // Want of memory is passed on. Any other failure merely leaves the next entry without a
        // neighbour to compare with, as the unreadable entry lies outside the range being checked.
        if (read.error().is_out_of_memory())
            return tl::unexpected(std::move(read.error()));
        return std::nullopt;
    }
    return QraIndexRecords(record).file_id(0);
}

} // namespace

ArchiveChecker::ArchiveChecker(bool read_payloads) noexcept : read_payloads_(read_payloads) {}
ArchiveChecker::ArchiveChecker(ArchiveChecker&&) noexcept = default;
ArchiveChecker& ArchiveChecker::operator=(ArchiveChecker&&) noexcept = default;
// Defined here because deleting State needs its complete type.
ArchiveChecker::~ArchiveChecker() = default;

DatResult<ArchiveCheckTotals> ArchiveChecker::check(const QraReader& archive,
                                                    const Report& report) {
    return check_entries(archive, 0, archive.header().entry_count, report);
}

DatResult<ArchiveCheckTotals> ArchiveChecker::check_entries(const QraReader& archive,
                                                            std::uint32_t first, std::uint32_t end,
                                                            const Report& report) {
    // Building the finding texts and the State can throw `std::bad_alloc`; the second function
    // makes the error that is returned in its place.
    return platform::out_of_memory_as_error(
        [&] { return check_range(archive, first, end, report); },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

DatResult<ArchiveCheckTotals> ArchiveChecker::check_range(const QraReader& archive,
                                                          std::uint32_t first, std::uint32_t end,
                                                          const Report& report) {
    // Made on first use, where want of memory can be reported.
    if (!state_)
        state_ = std::make_unique<State>();
    State& state = *state_;
    RangeCheck range(archive, report, read_payloads_, state.payload, state.output, state.zstd,
                     state.window);
    // An `end` past the index means up to its last entry. A `first` at or past `end` leaves
    // nothing in any span, and the totals stay zero.
    end = std::min(end, archive.header().entry_count);
    for (const NamespaceSpan& span : archive.namespace_spans()) {
        const std::uint32_t span_end = span.start_index + span.entry_count;
        // Cuts the range to this span. With spans 0..100 and 100..250, the range 80..120 becomes
        // 80..100 and then 100..120.
        const std::uint32_t from = std::max(first, span.start_index);
        const std::uint32_t to = std::min(end, span_end);
        if (from >= to)
            continue;
        std::optional<std::uint32_t> previous_id;
        // The range begins inside the span, so the id just before it is fetched to check the order
        // across the cut. Ids start afresh in each span, hence no fetch when `from` is the span's
        // first entry.
        if (from > span.start_index) {
            auto id = id_at(archive, from - 1);
            if (!id)
                return tl::unexpected(std::move(id.error()));
            previous_id = *id;
        }
        for (std::uint32_t block_start = from; block_start < to;) {
            // A full block is 17,476 entries, so 40,000 entries are read as 17,476, 17,476 and
            // 5,048.
            const std::size_t count = std::min<std::size_t>(to - block_start, kBlockEntries);
            const std::size_t bytes = count * QraEntry::kSize;
            // Allocated at full block size even for a short span, so one allocation serves every
            // later block.
            if (state.index_block.size() < bytes) {
                auto block = ByteBuffer::try_uninitialized(kBlockEntries * QraEntry::kSize);
                if (!block)
                    return tl::unexpected(DatError(platform::IoError::out_of_memory()));
                state.index_block = std::move(*block);
            }
            const auto records = state.index_block.span().first(bytes);
            if (auto read = archive.read_index_entries(block_start, records); !read) {
                if (read.error().is_out_of_memory())
                    return tl::unexpected(std::move(read.error()));
                // Passes the end of the range, not of the span: the return below gives up the
                // later spans too. The caller gets the totals so far as a success, with the
                // failure among the findings.
                range.unreadable_index(span, block_start, end, read.error());
                return range.totals;
            }
            const QraIndexRecords block_records(records);
            for (std::size_t i = 0; i < count; ++i) {
                const QraEntry entry = block_records.entry(i);
                // The last argument is the rest of this block, which is empty for the block's last
                // entry even when the span continues.
                if (auto checked =
                        range.entry(span, block_start + static_cast<std::uint32_t>(i), entry,
                                    previous_id, records.subspan((i + 1) * QraEntry::kSize));
                    !checked)
                    return tl::unexpected(std::move(checked.error()));
                // Kept outside the block loop, so that the first entry of the next block is
                // compared with the last of this one.
                previous_id = entry.file_id;
            }
            block_start += static_cast<std::uint32_t>(count);
        }
    }
    return range.totals;
}

} // namespace quellmar::dat
