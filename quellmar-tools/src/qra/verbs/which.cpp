// SPDX-License-Identifier: MIT
#include "common/mount.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace quellmar::tools {
namespace {

using content::ArchiveCopy;
using content::KeyProvenance;
using content::MountedArchive;

// Nine cells for eight visible columns: the ninth is empty in every row, and the printing loop
// counts back from kColumns to leave it out.
constexpr std::size_t kColumns = 9;
using Row = std::array<std::string, kColumns>;

// Writes one headline on who serves the key, then a table with a row for each copy. A key without
// copies gets the headline alone.
void write_text(const content::OwnedResourceKey& key, const KeyProvenance& provenance,
                std::span<const MountedArchive> archives, bool human, OutputSink& out) {
    const std::string shown = shown_key(key.namespace_, key.file_id);
    // Null when nothing serves the key. The two tests below keep apart a key that no archive holds
    // and one that has copies which no lookup reaches; the latter still gets its table.
    const ArchiveCopy* winner = provenance.winning_copy();
    if (provenance.copies.empty()) {
        out.print("{}  not served: no mounted archive holds it\n", shown);
        return;
    }
    // Archive numbers count from 0 inside the program and from 1 in the output, so archives[0] is
    // shown as position 1, here and in the POSITION column.
    if (winner == nullptr)
        out.print("{}  not served: no archive's lookup reaches a copy of it\n", shown);
    else
        out.print("{}  served by {} (position {})\n", shown, shown_name(archives[winner->archive]),
                  winner->archive + 1);
    // The titles are an ordinary first row, so they take part in the width calculation and are
    // padded like the data.
    std::vector<Row> rows{
        {"POSITION", "ARCHIVE", "INDEX", "SIZE", "STORED", "FLAGS", "STATE", "REASON", ""}};
    // The reason is worked out from all copies and the winner together, since why one copy is
    // hidden depends on the others.
    for (const ArchiveCopy& copy : provenance.copies)
        rows.push_back({fmt::format("{}", copy.archive + 1), shown_name(archives[copy.archive]),
                        fmt::format("{}", copy.index_position), size_text(copy.entry.size, human),
                        size_text(copy.entry.comp_size, human), std::string(flags_text(copy.entry)),
                        std::string(content::copy_state_text(copy.state)),
                        escaped_text(content::copy_reason(provenance.copies, provenance.winner,
                                                          copy, archives)),
                        ""});
    // Each column grows to its longest cell, so INDEX is never narrower than its 5-letter title.
    // All rows must be in place before this runs.
    std::array<std::size_t, kColumns> widths{};
    for (const Row& row : rows)
        for (std::size_t c = 0; c < kColumns; ++c)
            widths[c] = std::max(widths[c], row[c].size());
    // Numbers are right-aligned; the last column is not padded.
    constexpr std::array<bool, kColumns> kRight{false, false, true,  true, true,
                                                false, false, false, false};
    // Stops before the last two cells: columns 0 to 6 are padded, REASON follows as it is, and the
    // empty cell is skipped. The single blanks around each cell add up to two between columns and
    // two at the left edge.
    for (const Row& row : rows) {
        std::string line = " ";
        for (std::size_t c = 0; c + 2 < kColumns; ++c)
            line += kRight[c] ? fmt::format(" {:>{}} ", row[c], widths[c])
                              : fmt::format(" {:<{}} ", row[c], widths[c]);
        out.print("{} {}\n", line, row[kColumns - 2]);
    }
}

// Writes the whole answer for one key as a single line, so several keys give one object per line.
void write_json(const content::OwnedResourceKey& key, const KeyProvenance& provenance,
                std::span<const MountedArchive> archives, OutputSink& out) {
    std::string line = "{\"schema\":1,";
    append_key_json(line, key.namespace_, key.file_id);
    fmt::format_to(std::back_inserter(line), ",\"served\":{}", provenance.winner.has_value());
    // Appends to the line under construction by reference. The winner and the entries of "copies"
    // go through it, so both have the same members.
    auto copy_json = [&](const ArchiveCopy& copy) {
        line += '{';
        append_copy_json(line, copy, platform::display_path(archives[copy.archive].path));
        line += ",\"reason\":";
        platform::append_json_string(
            line, content::copy_reason(provenance.copies, provenance.winner, copy, archives));
        line += '}';
    };
    // Present for every key, as null when no copy is served, in step with "served" being false.
    line += ",\"winner\":";
    if (const ArchiveCopy* winner = provenance.winning_copy())
        copy_json(*winner);
    else
        line += "null";
    line += ",\"copies\":[";
    for (std::size_t i = 0; i < provenance.copies.size(); ++i) {
        if (i > 0)
            line += ',';
        copy_json(provenance.copies[i]);
    }
    // The line is an argument here, so its own braces are left alone; only the closing "}}" in the
    // format string is an escaped brace.
    out.print("{}]}}\n", line);
}

} // namespace

// Mounts the path once with all keys as lookups, then answers the keys in command line order. At
// least one path must be present, since front() is taken without a test.
tl::expected<int, platform::ErrorChain> run_qra_which(const QraCli& cli, OutputSink& out) {
    const std::vector<dat::ResourceKey> keys = content::key_views(cli.keys);
    auto repository = mount_content(cli.paths.front(), {.lookups = keys});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<MountedArchive>& archives = repository->archives;
    // Moves to kStatusProblemFound at the first key without a winner and never back, while the
    // loop goes on: with three keys and only the second unserved, all three answers are printed
    // and the status still reports the problem.
    int status = kStatusDone;
    for (std::size_t k = 0; k < cli.keys.size(); ++k) {
        const content::OwnedResourceKey& key = cli.keys[k];
        const KeyProvenance provenance = content::key_provenance(archives, key.key());
        // A lookup that failed, or a span that could not be read whole, leaves the copies
        // unknown: an answer without them would name a winner that may not be the client's.
        for (const auto* failures : {&provenance.failures, &provenance.unscanned})
            if (!failures->empty()) {
                // Only the first failure is reported, those in failures before those in unscanned.
                // Returning here skips this key and the ones after it, though answers for earlier
                // keys have already gone to out.
                const content::LookupFailure& failure = failures->front();
                return tl::unexpected(platform::ErrorChain::from_links(
                    fmt::format("failed to look up {} in {}",
                                content::format_resource_key(key.namespace_, key.file_id),
                                platform::display_path(archives[failure.archive].path)),
                    {failure.error.text()}));
            }
        if (!provenance.winner)
            status = kStatusProblemFound;
        if (cli.json) {
            write_json(key, provenance, archives, out);
        } else {
            // A blank line goes between text blocks, not after the last one. JSON needs none, as
            // each object has its own line.
            if (k > 0)
                out.print("\n");
            write_text(key, provenance, archives, cli.human, out);
        }
    }
    return status;
}

} // namespace quellmar::tools
