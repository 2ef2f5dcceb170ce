// SPDX-License-Identifier: MIT
#pragma once

// The check of one archive's structure and payloads: for a program that checks archives (qra verify
// checks whole directories through quellmar-toolkit).

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/dat/resource_namespace.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quellmar::dat {

enum class FindingSeverity {
    error,   // a lookup or a read of the archive goes wrong, or a copy is unreachable
    warning, // allowed by the reader, but not what a packer writes
};

// An entry that a finding covers: its place in the index.
struct FindingEntry {
    ResourceNamespace namespace_; // its span's label
    std::uint32_t file_id = 0;
    std::uint32_t position = 0; // index position

    friend bool operator==(const FindingEntry&, const FindingEntry&) = default;
};

// The stored payload of a finding on what reading it gave: where it lies, the decoder's
// reason, and the entries that name it. The entries of a checked range that share a payload
// (the same offset, comp_size, size and flags) that does not decompress, or that gives another
// size than they say, share its finding, which is reported where the first of them lies and
// counts as an error of each; a payload that cannot be read is read, and found, for each entry.
struct FindingPayload {
    std::uint64_t offset = 0;
    std::uint32_t stored_size = 0; // comp_size
    std::string reason{};          // why the decoder gave up, when it says; else empty
    // Every entry of the range that shares the payload, in index order, the finding's own
    // first: one, unless it is shared.
    std::vector<FindingEntry> entries{};

    friend bool operator==(const FindingPayload&, const FindingPayload&) = default;
};

// One thing wrong with an archive, or one that looks wrong: where, and the text. An archive
// that fails to open has one finding with no place (the reader's error).
struct ArchiveFinding {
    FindingSeverity severity = FindingSeverity::error;
    std::optional<ResourceNamespace> namespace_{}; // the span's label
    std::optional<std::uint32_t> file_id{};
    std::optional<std::uint32_t> position{}; // index position
    std::string text{};
    // For a payload that cannot be read, decompressed, or that gives another size than the
    // entry's: the payload and the entries that share the finding.
    std::optional<FindingPayload> payload{};

    friend bool operator==(const ArchiveFinding&, const ArchiveFinding&) = default;
};

// What a check did and found.
struct ArchiveCheckTotals {
    std::uint64_t entries = 0; // index entries checked
    // Errors, counted per entry: a finding on a payload counts once for each entry that
    // shares it.
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
    // Payload bytes checked, each entry's counted: a payload that several entries share counts
    // once for each of them.
    std::uint64_t bytes_read = 0;
    // Payload bytes read from the file: a payload that several entries share counts once, as
    // long as its verdict is kept (see ArchiveChecker), and one that could not be read not at
    // all.
    std::uint64_t payload_bytes_read = 0;
    // Bytes that zstd decoded: a payload that several entries share is decoded once, and one
    // whose frames state another size than the entry's is not decoded at all.
    std::uint64_t bytes_decompressed = 0;

    ArchiveCheckTotals& operator+=(const ArchiveCheckTotals& other);
    friend bool operator==(const ArchiveCheckTotals&, const ArchiveCheckTotals&) = default;
};

// What the check of one stored payload found. A verdict is the payload's: every entry that
// shares the payload and its size has it, and text_for gives the finding's text for any of
// them.
struct PayloadVerdict {
    EntryReader::Outcome outcome = EntryReader::Outcome::whole;
    std::uint64_t produced = 0;       // with other_size: the bytes that the data holds
    std::string unreadable_text = {}; // with unreadable: why, as the reader says it
    std::string reason = {};          // with damaged: why the decoder gave up, when it says

    // The finding's text for `entry`: the reader's error, as read_entry_data gives it, then
    // the decoder's reason when there is one ("Failed to recover compressed file 00000001:
    // Unknown frame descriptor"); empty when the payload is whole.
    [[nodiscard]] std::optional<std::string> text_for(const QraEntry& entry) const;
};

// Checks stored payloads one at a time, as ArchiveChecker checks each: reads the payload,
// decompresses a compressed one in windows (EntryReader), and compares the bytes it gives with
// the entry's size. For a caller that checks payloads of its own choosing, such as one that
// copies them. One per thread: it keeps its buffers and decoder from one payload to the next.
class PayloadChecker {
public:
    PayloadChecker();
    PayloadChecker(PayloadChecker&&) noexcept;
    PayloadChecker& operator=(PayloadChecker&&) noexcept;
    ~PayloadChecker();

    // The verdict on `entry`'s payload in `archive`; fails only when memory cannot be had,
    // which says nothing about the payload.
    [[nodiscard]] DatResult<PayloadVerdict> verdict(const QraReader& archive,
                                                    const QraEntry& entry);
    // The same for a payload that the caller holds: `stored`, the entry's comp_size bytes.
    [[nodiscard]] DatResult<PayloadVerdict> verdict(std::span<const std::uint8_t> stored,
                                                    const QraEntry& entry);

    // The text of the finding on `entry`'s payload, empty when there is none; fails only when
    // memory cannot be had.
    [[nodiscard]] DatResult<std::optional<std::string>> check(const QraReader& archive,
                                                              const QraEntry& entry);
    [[nodiscard]] DatResult<std::optional<std::string>> check(std::span<const std::uint8_t> stored,
                                                              const QraEntry& entry);

    // The bytes that zstd decoded for the last verdict.
    [[nodiscard]] std::uint64_t last_decompressed() const { return last_decompressed_; }

    // The decoder's reason for `entry`'s payload, found damaged, as a reader of its own gives
    // it reading the payload afresh from `archive`: zstd's error can depend on what its decoder
    // decoded before and on how the input came, and a finding says the same whatever came
    // before it. Empty when the fresh reading finds no reason (the file changed); fails only
    // when memory cannot be had.
    [[nodiscard]] DatResult<std::string> fresh_reason(const QraReader& archive,
                                                      const QraEntry& entry);

private:
    [[nodiscard]] DatResult<PayloadVerdict> read_through();

    EntryReader reader_;
    std::uint64_t last_decompressed_ = 0;
};

// Checks the index entries of opened archives, and unless told not to, reads every payload and
// decompresses every compressed one, with the reader's own checks and texts:
// - errors: ids that do not strictly ascend inside a span (an entry out of order, which
//   lookups may miss, or a repeated id, of which only one copy is reachable); a payload range
//   that overflows or ends past the file; a payload that cannot be read, decompressed, or that
//   decompresses to another size than the entry says; an index block that cannot be read;
// - warnings: an entry whose own namespace field differs from its span's label; a stored
//   (uncompressed) entry whose size differs from its comp_size; a payload that overlaps the
//   header, the namespace metadata block or the index.
// A finding never hides another: every entry is checked whatever was found before it. Memory
// that cannot be had is no finding, since it says nothing about the archive: the check then
// fails with the error, after some of the findings of the entries before.
//
// Payloads are checked with a PayloadChecker. Entries that share a payload (the same offset,
// comp_size, flags and size) share its verdict: within one call, it is read and decoded once
// for them all. (The verdicts on whole payloads are kept in a table of 8,192, in which the
// largest payloads stay the longest; a payload that is crowded out is checked again when it
// comes.) Entries that share a payload that does not decompress, or that gives another size
// than they say, share one finding (FindingPayload), with every one of them: so that it can be
// reported where the first of them lies, the payloads of a range are checked before its findings
// are reported, and the verdicts on failed payloads are kept whole, with the entries that share
// them, until the range is done; a damaged payload's reason is what a fresh reading gives
// (PayloadChecker::fresh_reason). A range split in two gives each part the findings of its own
// entries.
//
// It keeps one index block, one PayloadChecker and the verdicts from call to call, and reads
// the payloads of entries that lie close together in the file with one read into a window of
// up to 1 MiB, so its memory is a few MiB whatever the entries claim (see EntryReader for the
// decoder's window), and for each payload of the range that fails, its verdict and a place
// for each entry that names it: one checker per thread.
class ArchiveChecker {
public:
    using Report = std::function<void(ArchiveFinding&&)>;

    explicit ArchiveChecker(bool read_payloads = true) noexcept;
    ArchiveChecker(ArchiveChecker&&) noexcept;
    ArchiveChecker& operator=(ArchiveChecker&&) noexcept;
    ~ArchiveChecker();

    // Checks the entries at index positions [first, end) of `archive` (end at most its
    // entry count), reporting each finding in position order. Ranges may split an archive
    // between threads: the order of ids is checked across the start of the range.
    [[nodiscard]] DatResult<ArchiveCheckTotals> check_entries(const QraReader& archive,
                                                              std::uint32_t first,
                                                              std::uint32_t end,
                                                              const Report& report);
    // Every entry of `archive`.
    [[nodiscard]] DatResult<ArchiveCheckTotals> check(const QraReader& archive,
                                                      const Report& report);

private:
    struct State;
    [[nodiscard]] DatResult<ArchiveCheckTotals> check_range(const QraReader& archive,
                                                            std::uint32_t first, std::uint32_t end,
                                                            const Report& report);
    bool read_payloads_;
    std::unique_ptr<State> state_;
};

} // namespace quellmar::dat
