// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/resource_namespace.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    std::uint64_t bytes_read = 0;         // payload bytes read
    std::uint64_t bytes_decompressed = 0; // bytes that compressed payloads decompressed to

    ArchiveCheckTotals& operator+=(const ArchiveCheckTotals& other);
    friend bool operator==(const ArchiveCheckTotals&, const ArchiveCheckTotals&) = default;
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
// It keeps one payload buffer, one output buffer and one zstd context from entry to entry, and
// reads the payloads of entries that lie close together in the file with one read into a
// window of up to 1 MiB, so its memory is about 1 MiB plus the largest entry's stored and
// decompressed bytes: one checker per thread.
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
