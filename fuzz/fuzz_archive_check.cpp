// SPDX-License-Identifier: MIT
// Opens arbitrary bytes as a QRA archive and checks it with the archive checker: whole, split
// into two ranges at several places with the same checker reused, and with payloads left
// unread. Every finding is compared with what the reader itself says of each entry; a finding
// on a payload that entries share counts for each of them.
//
// Input: the archive's bytes, as for fuzz_archive.
#include "byte_source.hpp"
#include "fuzz_check.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

using quellmar::dat::ArchiveChecker;
using quellmar::dat::ArchiveCheckTotals;
using quellmar::dat::ArchiveFinding;
using quellmar::dat::FindingEntry;
using quellmar::dat::FindingSeverity;
using quellmar::dat::NamespaceSpan;
using quellmar::dat::QraEntry;
using quellmar::dat::QraReader;
using quellmar::fuzz::require;
using Bytes = std::span<const std::uint8_t>;

// As in fuzz_archive: a compressed payload that promises more is not decompressed, since a
// few kilobytes of frames may decode to that much, which would slow the fuzzer to a crawl. An
// archive holding one is checked without reading payloads.
constexpr std::uint32_t kLargestDecompressedRead = 16U << 20;

struct Findings {
    std::vector<ArchiveFinding> all;
    ArchiveCheckTotals totals;
};

Findings check_range(ArchiveChecker& checker, const QraReader& reader, std::uint32_t first,
                     std::uint32_t end) {
    Findings findings;
    auto checked = checker.check_entries(reader, first, end, [&](ArchiveFinding&& finding) {
        findings.all.push_back(std::move(finding));
    });
    require(checked.has_value(), "a check fails only for want of memory");
    findings.totals = *checked;
    return findings;
}

QraEntry entry_at(Bytes bytes, const QraReader& reader, std::uint64_t position) {
    const std::uint64_t offset = reader.header().index_offset + position * QraEntry::kSize;
    quellmar::platform::BinaryReader decoder(
        bytes.subspan(static_cast<std::size_t>(offset), QraEntry::kSize));
    auto entry = QraEntry::decode(decoder);
    require(entry.has_value(), "a whole index entry decodes");
    return *entry;
}

// The errors the checker must report at each index position, from the reader's own answers:
// one for an id that does not ascend, and one for a payload out of range or that cannot be
// read whole.
std::vector<std::uint32_t> expected_errors(Bytes bytes, const QraReader& reader,
                                           bool read_payloads) {
    std::vector<std::uint32_t> errors(reader.header().entry_count, 0);
    for (const NamespaceSpan& span : reader.namespace_spans()) {
        std::optional<std::uint32_t> previous_id;
        for (std::uint32_t i = 0; i < span.entry_count; ++i) {
            const std::uint32_t position = span.start_index + i;
            const QraEntry entry = entry_at(bytes, reader, position);
            if (previous_id && entry.file_id <= *previous_id)
                ++errors[position];
            previous_id = entry.file_id;
            if (!reader.check_entry_range(entry))
                ++errors[position];
            else if (read_payloads && !reader.read_entry_data(entry))
                ++errors[position];
        }
    }
    return errors;
}

bool payloads_worth_reading(Bytes bytes, const QraReader& reader) {
    for (std::uint32_t position = 0; position < reader.header().entry_count; ++position) {
        const QraEntry entry = entry_at(bytes, reader, position);
        if (entry.compressed() && entry.size > kLargestDecompressedRead)
            return false;
    }
    return true;
}

// Findings come in position order, are counted in the totals, and the errors are exactly
// those that the reader's answers call for.
void check_findings(const Findings& findings, Bytes bytes, const QraReader& reader,
                    const std::vector<std::uint32_t>& expected) {
    std::vector<std::uint32_t> errors(expected.size(), 0);
    std::uint64_t error_count = 0;
    std::uint64_t warning_count = 0;
    std::optional<std::uint32_t> previous_position;
    for (const ArchiveFinding& finding : findings.all) {
        require(!finding.text.empty(), "a finding has a text");
        require(finding.namespace_.has_value() && finding.position.has_value(),
                "a finding of an opened archive has a place");
        require(finding.file_id.has_value(), "the index of an archive in memory reads whole");
        require(*finding.position < expected.size(), "a finding lies inside the index");
        require(!previous_position || *previous_position <= *finding.position,
                "findings come in position order");
        previous_position = finding.position;
        if (finding.payload) {
            // One error for each entry that shares the payload, the finding's own first.
            require(finding.severity == FindingSeverity::error, "a payload's finding is an error");
            const auto& entries = finding.payload->entries;
            require(!entries.empty() && entries.front().position == *finding.position &&
                        entries.front().file_id == *finding.file_id,
                    "a payload's finding lies where the first entry that shares it lies");
            std::optional<std::uint32_t> previous_sharer;
            for (const FindingEntry& entry : entries) {
                require(entry.position < expected.size(), "a sharer lies inside the index");
                require(!previous_sharer || *previous_sharer < entry.position,
                        "the entries that share a payload come in index order, each once");
                previous_sharer = entry.position;
                const QraEntry named = entry_at(bytes, reader, entry.position);
                require(named.offset == finding.payload->offset &&
                            named.comp_size == finding.payload->stored_size &&
                            named.file_id == entry.file_id,
                        "each entry of a payload's finding names that payload");
                ++error_count;
                ++errors[entry.position];
            }
            continue;
        }
        if (finding.severity == FindingSeverity::error) {
            ++error_count;
            ++errors[*finding.position];
        } else {
            ++warning_count;
        }
    }
    require(findings.totals.errors == error_count, "every error is counted");
    require(findings.totals.warnings == warning_count, "every warning is counted");
    require(findings.totals.entries == reader.header().entry_count, "every entry is checked");
    require(errors == expected, "the checker reports an error exactly where the reader fails");
}

// What findings say of each entry: a finding on a payload counts for each entry that shares
// it, as the payload's place and the decoder's reason (the text names the first of them).
using EntryFact = std::tuple<std::uint32_t, FindingSeverity, std::string>;

std::vector<EntryFact> per_entry(const std::vector<ArchiveFinding>& findings) {
    std::vector<EntryFact> facts;
    for (const ArchiveFinding& finding : findings) {
        if (!finding.payload) {
            facts.emplace_back(*finding.position, finding.severity, finding.text);
            continue;
        }
        for (const FindingEntry& entry : finding.payload->entries)
            facts.emplace_back(entry.position, finding.severity,
                               "payload " + std::to_string(finding.payload->offset) + "+" +
                                   std::to_string(finding.payload->stored_size) + ": " +
                                   finding.payload->reason);
    }
    std::sort(facts.begin(), facts.end());
    return facts;
}

// A check split in two at `split` finds of each entry what the whole check finds. (The
// entries that share a payload share one finding in each part that holds some of them.)
void check_split(ArchiveChecker& checker, const QraReader& reader, const Findings& whole,
                 std::uint32_t split) {
    Findings first = check_range(checker, reader, 0, split);
    const Findings second = check_range(checker, reader, split, reader.header().entry_count);
    first.all.insert(first.all.end(), second.all.begin(), second.all.end());
    first.totals += second.totals;
    require(per_entry(first.all) == per_entry(whole.all),
            "a split check finds of each entry what the whole check finds");
    // Counted per entry, the parts add up to the whole. Counted per distinct payload (the bytes
    // read from the file, the bytes decoded), they depend on which verdicts the checker still
    // keeps, which a split changes; they never exceed what a reading per entry would take.
    require(first.totals.entries == whole.totals.entries &&
                first.totals.errors == whole.totals.errors &&
                first.totals.warnings == whole.totals.warnings &&
                first.totals.bytes_read == whole.totals.bytes_read,
            "a split check counts per entry what the whole check counts");
    require(first.totals.payload_bytes_read <= first.totals.bytes_read &&
                whole.totals.payload_bytes_read <= whole.totals.bytes_read,
            "a payload is read from the file no more often than entries name it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    auto reader = QraReader::from_source(std::make_unique<quellmar::fuzz::ByteSource>(bytes));
    if (!reader)
        return 0;
    const bool read_payloads = payloads_worth_reading(bytes, *reader);
    ArchiveChecker checker(read_payloads);
    const Findings whole = check_range(checker, *reader, 0, reader->header().entry_count);
    check_findings(whole, bytes, *reader, expected_errors(bytes, *reader, read_payloads));

    const std::uint32_t count = reader->header().entry_count;
    for (const std::uint32_t split : {std::uint32_t{1}, count / 2, count - 1})
        if (split > 0 && split < count)
            check_split(checker, *reader, whole, split);

    ArchiveChecker structure_only(false);
    const Findings without_payloads = check_range(structure_only, *reader, 0, count);
    check_findings(without_payloads, bytes, *reader, expected_errors(bytes, *reader, false));
    require(without_payloads.totals.bytes_read == 0, "a check without payloads reads none");
    return 0;
}
