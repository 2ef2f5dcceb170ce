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

namespace quellmar::dat {

enum class FindingSeverity {
    error,   // a lookup or a read of the archive goes wrong, or a copy is unreachable
    warning, // allowed by the reader, but not what a packer writes
};

// One thing wrong with an archive, or one that looks wrong: where, and the text. An archive
// that fails to open has one finding with no place (the reader's error).
struct ArchiveFinding {
    FindingSeverity severity = FindingSeverity::error;
    std::optional<ResourceNamespace> namespace_{}; // the span's label
    std::optional<std::uint32_t> file_id{};
    std::optional<std::uint32_t> position{}; // index position
    std::string text{};

    friend bool operator==(const ArchiveFinding&, const ArchiveFinding&) = default;
};

// What a check did and found.
struct ArchiveCheckTotals {
    std::uint64_t entries = 0; // index entries checked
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
// shares the payload and its size has it, and text_for gives each its own finding.
struct PayloadVerdict {
    EntryReader::Outcome outcome = EntryReader::Outcome::whole;
    std::uint64_t produced = 0;       // with other_size: the bytes that the data holds
    std::string unreadable_text = {}; // with unreadable: why, as the reader says it

    // The finding's text for `entry`: the reader's error, as read_entry_data gives it; empty
    // when the payload is whole.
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
// fails with the error, after the findings of the entries before.
//
// Payloads are checked with a PayloadChecker. Entries that share a payload (the same offset,
// comp_size, flags and size) share its verdict: within one call, it is read and decoded once
// for them all. (The verdicts are kept in a table of 8,192, in which the largest payloads
// stay the longest; a payload that is crowded out is checked again when it comes.)
//
// It keeps one index block, one PayloadChecker and the verdicts from call to call, and reads
// the payloads of entries that lie close together in the file with one read into a window of
// up to 1 MiB, so its memory is a few MiB whatever the entries claim (see EntryReader for the
// decoder's window): one checker per thread.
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
