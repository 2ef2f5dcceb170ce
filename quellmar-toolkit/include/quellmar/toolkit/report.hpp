// SPDX-License-Identifier: MIT
#pragma once

// The numbers behind a report page of mounted content: for a program that shows what shadows
// what, what it costs and what changed (qra report).

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"
#include "quellmar/toolkit/key_difference.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

// What each archive serves and hides, what it costs, and what changed between two contents,
// gathered in one streaming pass over the merged listing (or the comparison), so that memory
// grows with archives and namespaces, never with keys.
namespace quellmar::toolkit {

using content::MountedContent;

struct ReportOptions {
    // The first this many of each kind of finding, and of the "A hides B" pairs, are listed;
    // the others are counted.
    std::size_t top = 20;
    // The archive × namespace cells listed in all; past it, each archive keeps its largest
    // cells (at least one) and sums the rest in one "others" cell of its own.
    std::size_t max_cells = 20000;
    // The comparison's rows (archive × namespace) listed; the rest are summed in one row.
    std::size_t max_diff_rows = 5000;
};

// Keys and the stored bytes of the copies that count them.
struct KeysAndBytes {
    std::uint64_t keys = 0;
    std::uint64_t bytes = 0;
    void add(std::uint64_t stored) {
        ++keys;
        bytes += stored;
    }
    friend bool operator==(const KeysAndBytes&, const KeysAndBytes&) = default;
};

// What an archive (or one namespace of it) holds and what becomes of it. Bytes are stored bytes
// (a payload as the archive holds it), the served size as the client reads it.
struct HoldingTotals {
    std::uint64_t copies = 0;        // index entries listed (and those left out of the listing)
    std::uint64_t stored_bytes = 0;  // of the copies listed
    KeysAndBytes alone;              // served, and no other archive holds the key
    KeysAndBytes won;                // served, hiding another archive's copy
    KeysAndBytes lost;               // held, but another archive serves the key
    std::uint64_t served_size = 0;   // the data size of the copies it serves
    std::uint64_t hidden_copies = 0; // copies that no lookup returns (lost, duplicates, ...)
    std::uint64_t hidden_bytes = 0;
    std::uint64_t fallback_in_use = 0; // copies served that carry the fallback mark

    [[nodiscard]] std::uint64_t served_bytes() const { return alone.bytes + won.bytes; }
    [[nodiscard]] std::uint64_t served_keys() const { return alone.keys + won.keys; }
    friend bool operator==(const HoldingTotals&, const HoldingTotals&) = default;
};

struct NamespaceCell {
    std::string namespace_; // empty: the archive's other namespaces, summed
    HoldingTotals totals;
};

struct ReportArchive {
    std::string name; // file name, as text (see report_text)
    std::string path; // display form, as text
    HoldingTotals totals;
    std::vector<NamespaceCell> namespaces; // largest stored bytes first
    // Serves nothing: every key it holds is served by another archive, or by none.
    [[nodiscard]] bool dead_weight() const { return totals.served_keys() == 0; }
};

// Per namespace, over every archive.
struct NamespaceSummary {
    std::string namespace_;
    std::uint64_t keys_served = 0;
    std::uint64_t copies_hidden = 0;
    std::uint64_t fallback_in_use = 0;
    std::uint64_t stored_bytes = 0;  // every copy listed
    std::uint64_t served_bytes = 0;  // the winning copies, stored
    std::uint64_t served_size = 0;   // the winning copies' data
    std::uint64_t keys_unserved = 0; // held only where no lookup reaches
};

// "Archive `hider` hides `keys` keys (`bytes` stored bytes) of archive `hidden`".
struct ShadowPair {
    std::size_t hider = 0; // into the report's archives
    std::size_t hidden = 0;
    std::uint64_t keys = 0;
    std::uint64_t bytes = 0;
};

// One hidden copy that differs from the winner in its index entry.
struct DifferingCopy {
    std::string key; // NS:0xID
    std::size_t winner = 0;
    std::size_t hidden = 0;
    std::uint64_t winner_size = 0;
    std::uint64_t hidden_size = 0;
};

struct FindingList {
    std::string kind;
    std::uint64_t count = 0;
    std::vector<std::string> first{};    // texts of the first `top`
    std::vector<DifferingCopy> copies{}; // for the kinds of differing copies
};

struct LayerReport {
    std::string mounted_from;
    std::vector<ReportArchive> archives; // mount order
    std::vector<std::string> skipped;    // the mount's warnings of what it left out
    std::vector<NamespaceSummary> namespaces;
    // As qra conflicts counts them: keys held by more than one archive and their hidden copies.
    std::uint64_t conflict_keys = 0;
    std::uint64_t conflict_hidden_copies = 0;
    std::uint64_t keys_served = 0;
    std::uint64_t keys_unserved = 0;
    std::uint64_t copies = 0;
    std::uint64_t copies_hidden = 0;
    std::uint64_t fallback_in_use = 0;
    std::uint64_t stored_bytes = 0;
    std::uint64_t served_bytes = 0;
    std::uint64_t served_size = 0;
    // Most keys first. Each archive's table of the archives it hides is exact while it hides no
    // more than 16 archives; past that it keeps the heaviest (pairs_exact is then false,
    // and a count may be high by the count of the pair that it displaced).
    std::vector<ShadowPair> pairs;
    std::uint64_t pairs_total = 0; // pairs seen (past the tables' bounds, an upper bound)
    bool pairs_exact = true;
    // The keys and bytes hidden that the pairs listed do not count (hider and hidden mean
    // nothing).
    ShadowPair other_pairs{};
    // Hidden copies whose entry differs from the winner's: "size", "type_id", "storage_id",
    // "flags"; then the listing's own reports ("span out of order", "index unreadable") and,
    // when the archives were verified, verify's "error" and "warning".
    std::vector<FindingList> findings;
    bool verified = false;
    bool index_read_failed = false;
};

struct DiffRow {
    std::string archive; // the archive that serves the key now (removed: served it before)
    std::string namespace_;
    KeysAndBytes added, removed, changed, moved;
    std::int64_t changed_bytes = 0; // new stored bytes minus old, over the changed keys
};

struct DiffReport {
    std::string old_from, new_from;
    std::vector<std::string> old_archives, new_archives;
    ContentDiffSummary summary;
    KeysAndBytes added, removed, changed, moved;
    std::vector<DiffRow> rows; // the most keys first
    std::uint64_t rows_total = 0;
    DiffRow other_rows{};
    bool index_read_failed = false;
};

// A name or a label as the report shows it: valid UTF-8 kept, each control character and each
// byte of an invalid sequence written as \xNN. Every text of a report is written so.
[[nodiscard]] std::string report_text(std::string_view bytes);

// Gathers the report of `content` over one merged listing; `skipped` are the warnings of its
// mount about what it left out (MountOptions::on_skipped). Fails only for want of memory.
[[nodiscard]] tl::expected<LayerReport, platform::ErrorChain>
report_layers(const MountedContent& content, std::span<const std::string> skipped,
              const ReportOptions& options, platform::ProgressCounters* progress = nullptr);

// Adds what verify finds in `paths` to the report's findings ("error", "warning"); `progress`
// counts as check_content's does.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
add_verify_findings(LayerReport& report, std::span<const std::filesystem::path> paths,
                    const ReportOptions& options, unsigned jobs,
                    platform::ProgressCounters* progress = nullptr);

// The comparison of two contents, by diff_content without reading data.
[[nodiscard]] tl::expected<DiffReport, platform::ErrorChain>
report_diff(const MountedContent& old_content, const MountedContent& new_content,
            const ReportOptions& options, platform::ProgressCounters* progress = nullptr);

// The report as one JSON object ("schema": 1, "kind": "layers" or "diff"), with `<`, `>`, `&`,
// U+2028 and U+2029 escaped so that it can sit inside an HTML script element.
[[nodiscard]] std::string report_json(const LayerReport& report);
[[nodiscard]] std::string report_json(const DiffReport& report);

} // namespace quellmar::toolkit
