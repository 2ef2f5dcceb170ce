// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/report.hpp"

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/toolkit/conflicts.hpp"
#include "quellmar/toolkit/content_check.hpp"
#include "quellmar/toolkit/content_diff.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>
#include <map>

namespace quellmar::toolkit {

using content::ArchiveCopy;
using content::ListedKey;
using content::ListingObserver;
using content::MountedArchive;

namespace {

// Upper case digits, so that each escaped byte in the report reads like \x1B or \xFF.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Takes an unsigned char because a negative char would shift to a negative index into the digits.
// The high four bits come first: 0x1B gives 1 and then 11, written as \x1B, so one byte of input
// becomes four characters.
void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 15];
}

// Sums two sets of totals counter by counter. place_cells uses it both for an archive's grand
// total and for the cell that gathers the smaller namespaces, so a counter left out here would go
// missing from both.
void add(HoldingTotals& to, const HoldingTotals& from) {
    to.copies += from.copies;
    to.stored_bytes += from.stored_bytes;
    to.alone.keys += from.alone.keys;
    to.alone.bytes += from.alone.bytes;
    to.won.keys += from.won.keys;
    to.won.bytes += from.won.bytes;
    to.lost.keys += from.lost.keys;
    to.lost.bytes += from.lost.bytes;
    to.served_size += from.served_size;
    to.hidden_copies += from.hidden_copies;
    to.hidden_bytes += from.hidden_bytes;
    to.fallback_in_use += from.fallback_in_use;
}

// The kinds of differing copies, in the order the findings list them.
constexpr std::array<std::string_view, 4> kDifferenceKinds = {"size", "type_id", "storage_id",
                                                              "flags"};

// The archives whose copies one archive hides, with the keys and bytes of each: exact while
// they are few, and past kSlots the heavy hitters of a space-saving count, whose counts may
// exceed the truth by at most the count of the slot they took over. Memory stays bounded by
// archives × kSlots, whatever the number of pairs.
class HiddenArchives {
public:
    // The bound on each hiding archive's table. It also keeps the linear search in add short,
    // since that runs once for every archive a key is hidden in.
    static constexpr std::size_t kSlots = 16;
    struct Slot {
        std::size_t hidden = 0;
        std::uint64_t keys = 0;
        std::uint64_t bytes = 0;
    };

    // The slots stay ordered by keys, most first, so that the heavy hitters are found first and
    // the least is the last.
    void add(std::size_t hidden, std::uint64_t bytes) {
        // A search by archive index, not by position: the slots are ordered by count, so an
        // archive's place moves as its count grows. Ending at slots_.size() means that the archive
        // has no slot now, though it may have had one before.
        std::size_t at = 0;
        while (at < slots_.size() && slots_[at].hidden != hidden)
            ++at;
        if (at < slots_.size()) {
            ++slots_[at].keys;
            slots_[at].bytes += bytes;
        } else if (slots_.size() < kSlots) {
            // A new slot starts at one key and goes last, which keeps the order because no slot
            // holds fewer than one.
            slots_.push_back({hidden, 1, bytes});
            ++seen_;
        } else {
            // Counted again after being displaced, or new: the table is no longer exact.
            exact_ = false;
            ++seen_;
            // The newcomer takes over the smallest slot together with its counts. With the least
            // at 3 keys and 300 bytes, a new archive hidden for 50 bytes gets 4 keys and 350
            // bytes. Nothing is subtracted, so the slots of a table still sum to everything ever
            // added to it, which finish relies on when it works out the remainder.
            Slot& least = slots_.back();
            least = {hidden, least.keys + 1, least.bytes + bytes};
            at = slots_.size() - 1;
        }
        // Just one slot has changed, and its count grew, so moving it towards the front restores
        // the order. The strict comparison stops at an equal count, leaving the slot that reached
        // it first in front.
        for (; at > 0 && slots_[at - 1].keys < slots_[at].keys; --at)
            std::swap(slots_[at - 1], slots_[at]);
    }

    [[nodiscard]] const std::vector<Slot>& slots() const { return slots_; }
    [[nodiscard]] bool exact() const { return exact_; }
    // Distinct archives hidden while exact; past it, how many slots were taken over as well.
    [[nodiscard]] std::uint64_t archives_seen() const { return seen_; }

private:
    // Holds at most kSlots entries, none with zero keys. The last one is the next to be taken over
    // once the table is full.
    std::vector<Slot> slots_;
    std::uint64_t seen_ = 0;
    bool exact_ = true;
};

// Turns the merged listing into the report's totals, one namespace at a time.
class LayerGatherer final : public ListingObserver {
public:
    // Keeps references to all three arguments, so they must outlive the gatherer. The report's
    // findings must still be empty here, because the gatherer later finds its lists by position,
    // and finish expects one entry in report.archives for each mounted archive, in the same order.
    LayerGatherer(const MountedContent& content, const ReportOptions& options, LayerReport& report)
        : content_(content), options_(options), report_(report), current_(content.archives.size()),
          touched_(content.archives.size(), false) {
        // These lists take positions 0 to 3, matching kDifferenceKinds, so that note_differences
        // can use a kind's index directly. The two pushed after them land at 4 and 5, where
        // span_out_of_order and index_read_failed look for them. Another list put in between would
        // send findings to the wrong heading.
        for (std::string_view kind : kDifferenceKinds)
            report_.findings.push_back({.kind = std::string(kind)});
        report_.findings.push_back({.kind = "span out of order"});
        report_.findings.push_back({.kind = "index unreadable"});
        cells_.resize(content.archives.size());
        hidden_by_.resize(content.archives.size());
    }

    // Counts a key that has a winning copy. The work is in three passes: count_copies takes every
    // copy for storage and hiding, the loop by archive decides who is alone, wins or loses, and
    // the last loop compares each other copy with the winner.
    void key(const ListedKey& key) override {
        enter(*key.namespace_);
        // Taken after enter, which may append to the vector and so move its elements. Nothing
        // below appends to it, so the reference stays good for the rest of the method.
        NamespaceSummary& ns = report_.namespaces.back();
        const ArchiveCopy& winner = key.copies[key.winner];
        ++report_.keys_served;
        ++ns.keys_served;
        ns.served_bytes += winner.entry.comp_size;
        ns.served_size += winner.entry.size;
        // Counted for the namespace and for the winning archive. The report's own figure is summed
        // from the namespaces in finish.
        if (winner.entry.fallback()) {
            ++ns.fallback_in_use;
            ++current_[winner.archive].fallback_in_use;
        }
        // A conflict needs two archives: a key held twice within one archive is not one, though
        // its spare copy still counts as hidden. Everything but the winner is a hidden copy here,
        // including those the listing counted but left out: 3 copies listed and 2 left out give 3
        // - 1 + 2 = 4.
        if (key.archives_holding >= 2) {
            ++report_.conflict_keys;
            report_.conflict_hidden_copies += key.copies.size() - 1 + key.copies_left_out;
        }
        count_copies(key, &winner);
        // Each archive that holds the key, once: the copies come by archive.
        for (std::size_t i = 0; i < key.copies.size();) {
            const std::size_t archive = key.copies[i].archive;
            std::uint64_t bytes = 0;
            // Measures a run of neighbouring copies from one archive, so that the archive gets one
            // key however many copies it has. Copies from archives 0, 0 and 2 with 10, 20 and 30
            // bytes, the last winning, give archive 0 one lost key of 30 bytes and archive 2 one
            // won key of 30 bytes.
            std::size_t j = i;
            for (; j < key.copies.size() && key.copies[j].archive == archive; ++j)
                bytes += key.copies[j].entry.comp_size;
            HoldingTotals& cell = current_[archive];
            // The winning archive is credited with the winning copy alone. Other copies of the key
            // in the same archive do not make it a loser; they show up only in the hidden counts
            // from count_copies.
            if (archive == winner.archive) {
                (key.archives_holding == 1 ? cell.alone : cell.won).add(winner.entry.comp_size);
                cell.served_size += winner.entry.size;
            } else {
                cell.lost.add(bytes);
                // Adds to the pair table the same one key and the same bytes that went to the
                // loser's lost total. The two must stay in step, since finish subtracts one from
                // the other.
                hidden_by_[winner.archive].add(archive, bytes);
            }
            // Jumps to the next archive's run. The run holds at least the copy at i, so the loop
            // moves on every time.
            i = j;
        }
        // Copies in the winner's own archive are compared too, so a finding can name the same
        // archive as winner and as hidden.
        for (std::size_t i = 0; i < key.copies.size(); ++i)
            if (i != key.winner)
                note_differences(key, winner, key.copies[i]);
    }

    // A key with copies but no winner. Its copies count as stored and all of them as hidden, but
    // no archive wins or loses it and no differences are noted, since there is nothing to compare
    // with.
    void unserved_key(const ListedKey& key) override {
        enter(*key.namespace_);
        ++report_.keys_unserved;
        ++report_.namespaces.back().keys_unserved;
        count_copies(key, nullptr);
    }

    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        note(report_.findings[kDifferenceKinds.size()],
             fmt::format("{}: {}: ids descend at index position {}", archive_name(archive),
                         ns.as_str(), position));
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // The flag tells readers that the totals come from an incomplete index. The listing's
        // other callbacks still count as usual, and the error's text is kept among the findings.
        report_.index_read_failed = true;
        note(report_.findings[kDifferenceKinds.size() + 1],
             fmt::format("{}: {}: {}", archive_name(archive), ns.as_str(), error.text()));
    }

    // Completes the report, once, after the listing has ended. The order matters: flush stores the
    // last namespace, which no later enter will do; place_cells then fills the archives' totals;
    // and the remainder of the pairs is worked out from those totals.
    void finish() {
        flush();
        place_cells();
        std::vector<ShadowPair> pairs;
        std::uint64_t pairs_total = 0;
        for (std::size_t hider = 0; hider < hidden_by_.size(); ++hider) {
            const HiddenArchives& table = hidden_by_[hider];
            // While a table is exact this is its number of slots. Past that it also counts
            // takeovers, so one archive displaced and met again is counted more than once, and
            // pairs_exact tells readers so.
            pairs_total += table.archives_seen();
            if (!table.exact())
                report_.pairs_exact = false;
            for (const HiddenArchives::Slot& slot : table.slots())
                pairs.push_back({.hider = hider,
                                 .hidden = slot.hidden,
                                 .keys = slot.keys,
                                 .bytes = slot.bytes});
        }
        // Most keys first, then most bytes, then archive indexes. A hider and hidden archive occur
        // together at most once, so no two pairs compare equal and the order is the same on every
        // run.
        std::sort(pairs.begin(), pairs.end(), [](const ShadowPair& a, const ShadowPair& b) {
            if (a.keys != b.keys)
                return a.keys > b.keys;
            if (a.bytes != b.bytes)
                return a.bytes > b.bytes;
            return std::pair(a.hider, a.hidden) < std::pair(b.hider, b.hidden);
        });
        // Cut only after sorting, so that the pairs dropped are the smallest.
        if (pairs.size() > options_.top)
            pairs.resize(options_.top);
        // The others: every key and byte hidden that the pairs listed do not count.
        report_.pairs_total = std::max<std::uint64_t>(pairs_total, pairs.size());
        // Summed after the cut, so that pairs dropped by it fall into the remainder.
        std::uint64_t listed_keys = 0;
        std::uint64_t listed_bytes = 0;
        for (const ShadowPair& pair : pairs) {
            listed_keys += pair.keys;
            listed_bytes += pair.bytes;
        }
        std::uint64_t lost_keys = 0;
        std::uint64_t lost_bytes = 0;
        for (const ReportArchive& archive : report_.archives) {
            lost_keys += archive.totals.lost.keys;
            lost_bytes += archive.totals.lost.bytes;
        }
        // The minimum keeps the unsigned subtraction from wrapping below zero. With 100 keys lost
        // and 80 in the listed pairs, the others hold 20; if the listed pairs cover everything
        // they hold 0.
        report_.other_pairs.keys = lost_keys - std::min(lost_keys, listed_keys);
        report_.other_pairs.bytes = lost_bytes - std::min(lost_bytes, listed_bytes);
        report_.pairs = std::move(pairs);
        // The served figures are kept by namespace during the listing and summed here, which is
        // another reason to run finish only once: a second run would add them again.
        for (const NamespaceSummary& ns : report_.namespaces) {
            report_.served_bytes += ns.served_bytes;
            report_.served_size += ns.served_size;
            report_.fallback_in_use += ns.fallback_in_use;
        }
    }

private:
    // The name made fit for display. Indexes come from the listing and are positions in
    // content_.archives.
    std::string archive_name(std::size_t archive) const {
        return report_text(content_.archives[archive].name());
    }

    // Counts every listed copy for its archive, its namespace and the report. The winner must
    // point into key.copies, since it is recognised by address and not by value; a null winner
    // makes every copy hidden.
    void count_copies(const ListedKey& key, const ArchiveCopy* winner) {
        NamespaceSummary& ns = report_.namespaces.back();
        for (const ArchiveCopy& copy : key.copies) {
            HoldingTotals& cell = current_[copy.archive];
            // Marks the archive as having a cell in this namespace, so that flush can pass over
            // the others.
            touched_[copy.archive] = true;
            // One listed copy may stand for more that were left out. They are added to the number
            // of copies, but bytes are counted only for the entry at hand.
            const std::uint64_t copies = 1 + copy.left_out;
            cell.copies += copies;
            cell.stored_bytes += copy.entry.comp_size;
            ns.stored_bytes += copy.entry.comp_size;
            report_.copies += copies;
            report_.stored_bytes += copy.entry.comp_size;
            // A winner with 2 copies left out hides 2 copies and 0 bytes; a losing copy with 2
            // left out hides 3 copies and its own stored bytes.
            const std::uint64_t hidden = &copy == winner ? copy.left_out : copies;
            const std::uint64_t hidden_bytes = &copy == winner ? 0 : copy.entry.comp_size;
            cell.hidden_copies += hidden;
            cell.hidden_bytes += hidden_bytes;
            ns.copies_hidden += hidden;
            report_.copies_hidden += hidden;
        }
    }

    // Files one copy under each way in which it differs from the winner. A copy that differs in
    // both type_id and storage_id is counted in two lists, so the counts of the lists do not add
    // up to a number of copies.
    void note_differences(const ListedKey& key, const ArchiveCopy& winner,
                          const ArchiveCopy& copy) {
        const CopyDifferences d = entry_differences(winner.entry, copy.entry);
        if (!d.any())
            return;
        // Must keep the order of kDifferenceKinds, because the index serves as the position in the
        // findings. The data flag goes to the list called "size".
        const std::array<bool, 4> kinds = {d.data, d.type_id, d.storage_id, d.other_flags};
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            if (!kinds[kind])
                continue;
            FindingList& list = report_.findings[kind];
            // The count goes on after the list of examples is full, so that the report can state
            // how many are not shown.
            ++list.count;
            if (list.copies.size() < options_.top)
                list.copies.push_back({.key = report_text(content::format_resource_key(
                                           key.namespace_->as_str(), key.file_id)),
                                       .winner = winner.archive,
                                       .hidden = copy.archive,
                                       .winner_size = winner.entry.size,
                                       .hidden_size = copy.entry.size});
        }
    }

    // Counts a finding and keeps its text while there is room, up to options_.top. Passing a name
    // through report_text twice does no harm: an escape is plain printable ASCII, which the second
    // pass copies unchanged.
    void note(FindingList& list, std::string text) const {
        ++list.count;
        if (list.first.size() < options_.top)
            list.first.push_back(report_text(text));
    }

    // Starts the namespace's totals when the listing moves on to it.
    void enter(const dat::ResourceNamespace& ns) {
        // Relies on the keys of a namespace arriving together. If one came back after another
        // namespace, it would get a second summary and a second cell in each archive.
        if (current_namespace_ && *current_namespace_ == ns)
            return;
        // Must come before the current namespace is replaced, since flush labels the cells with
        // it.
        flush();
        current_namespace_ = ns;
        report_.namespaces.push_back({.namespace_ = report_text(ns.as_str())});
    }

    // Moves the cells of the namespace just listed to their archives.
    void flush() {
        // Nothing has been listed before the first namespace, or at all when the content is empty.
        if (!current_namespace_)
            return;
        for (std::size_t archive = 0; archive < current_.size(); ++archive) {
            if (!touched_[archive])
                continue;
            cells_[archive].push_back({.namespace_ = report_text(current_namespace_->as_str()),
                                       .totals = current_[archive]});
            // Both are reset so that the next namespace starts from zero. It also makes a second
            // flush in a row harmless, because no archive is marked any more.
            current_[archive] = {};
            touched_[archive] = false;
        }
    }

    // Each archive's totals and its cells, largest first, within the budget of cells.
    void place_cells() {
        std::size_t cells = 0;
        for (const auto& archive : cells_)
            cells += archive.size();
        // When all cells fit the budget there is no limit; otherwise each archive gets an equal
        // share. With 5000 cells, 100 archives and a budget of 1000, each may keep 10. The floor
        // of 2 leaves room for one named cell and one for the rest, and keeps per_archive - 1
        // above zero below.
        const std::size_t per_archive =
            cells <= options_.max_cells || cells_.empty()
                ? std::numeric_limits<std::size_t>::max()
                : std::max<std::size_t>(2, options_.max_cells / cells_.size());
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            ReportArchive& archive = report_.archives[i];
            std::vector<NamespaceCell>& list = cells_[i];
            // Summed before any cells are folded together, so an archive's totals do not depend on
            // the budget.
            for (const NamespaceCell& cell : list)
                add(archive.totals, cell.totals);
            // Cells of equal size keep the order in which their namespaces were listed.
            std::stable_sort(list.begin(), list.end(),
                             [](const NamespaceCell& a, const NamespaceCell& b) {
                                 return a.totals.stored_bytes > b.totals.stored_bytes;
                             });
            if (list.size() > per_archive) {
                // With a limit of 10 and 25 cells, the 9 largest stay and the other 16 become the
                // tenth. Its namespace is left empty, which report_json writes as null.
                NamespaceCell others;
                for (std::size_t j = per_archive - 1; j < list.size(); ++j)
                    add(others.totals, list[j].totals);
                list.resize(per_archive - 1);
                list.push_back(std::move(others));
            }
            archive.namespaces = std::move(list);
        }
    }

    const MountedContent& content_;
    const ReportOptions& options_;
    LayerReport& report_;
    // Empty until the first key arrives. It is a copy, so it does not depend on the listing's key
    // staying alive between callbacks.
    std::optional<dat::ResourceNamespace> current_namespace_;
    std::vector<HoldingTotals> current_; // per archive, in the namespace being listed
    std::vector<bool> touched_;
    std::vector<std::vector<NamespaceCell>> cells_;
    std::vector<HiddenArchives> hidden_by_; // per hiding archive
};

// The comparison's totals per archive and namespace.
class DiffGatherer final : public ContentDiffObserver {
public:
    DiffGatherer(const MountedContent& old_content, const MountedContent& new_content,
                 DiffReport& report)
        : old_(old_content), new_(new_content), report_(report) {}

    // Files a difference under the archive that holds the key now, or, for a removed key, the one
    // that held it. At least one of the two copies must be present. The tests run from added
    // through removed and changed to moved, so a key that both changed and moved counts as changed
    // only.
    void difference(const KeyDifference& d) override {
        const bool removed = !d.new_copy;
        // An archive index has meaning only on its own side, so the name must come from the same
        // content as the copy.
        const MountedContent& side = removed ? old_ : new_;
        const ServedCopy& copy = removed ? *d.old_copy : *d.new_copy;
        // Rows are found by name and not by index, so an archive of the same name on both sides
        // shares one row even if its position changed. The first difference for a name and
        // namespace creates the row with zero totals.
        DiffRow& row = rows_[{std::string(side.archives[copy.archive].name()),
                              report_text(d.namespace_.as_str())}];
        const std::uint64_t bytes = copy.entry.comp_size;
        if (!d.old_copy) {
            row.added.add(bytes);
            report_.added.add(bytes);
        } else if (removed) {
            row.removed.add(bytes);
            report_.removed.add(bytes);
        } else if (d.changed()) {
            row.changed.add(bytes);
            report_.changed.add(bytes);
            // Signed, because a copy may shrink: from 500 to 420 stored bytes adds 420 to the
            // changed bytes and -80 to the delta.
            const auto delta = static_cast<std::int64_t>(d.new_copy->entry.comp_size) -
                               static_cast<std::int64_t>(d.old_copy->entry.comp_size);
            row.changed_bytes += delta;
        } else if (d.archive_changed) {
            row.moved.add(bytes);
            report_.moved.add(bytes);
        }
    }

    void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                           std::uint32_t) override {}

    // A diff report keeps only the fact that an index could not be read, not which one or why;
    // spans out of order leave no trace in it.
    void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {
        report_.index_read_failed = true;
    }

    // Turns the map into the report's rows, most keys first, and sums those past the limit. It
    // moves the rows out of the map, so it is to be called once, after the comparison.
    void finish(const ReportOptions& options) {
        std::vector<DiffRow> rows;
        rows.reserve(rows_.size());
        for (auto& [where, row] : rows_) {
            // The map holds the raw archive name, so two archives whose names look alike once
            // escaped keep separate rows. The namespace was already escaped when the row was made.
            row.archive = report_text(where.first);
            row.namespace_ = where.second;
            rows.push_back(std::move(row));
        }
        const auto keys = [](const DiffRow& r) {
            return r.added.keys + r.removed.keys + r.changed.keys + r.moved.keys;
        };
        // The map hands out rows by archive name and then namespace, and the stable sort keeps
        // that order among rows with equally many keys.
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const DiffRow& a, const DiffRow& b) { return keys(a) > keys(b); });
        // Taken before the cut, since report_json derives the number of unlisted rows from it.
        report_.rows_total = rows.size();
        DiffRow& others = report_.other_rows;
        // Does nothing when all rows fit. With 130 rows and a limit of 100, rows 100 to 129 are
        // summed into the one row of others before they are cut off.
        for (std::size_t i = options.max_diff_rows; i < rows.size(); ++i) {
            for (auto [to, from] : {std::pair{&others.added, &rows[i].added},
                                    std::pair{&others.removed, &rows[i].removed},
                                    std::pair{&others.changed, &rows[i].changed},
                                    std::pair{&others.moved, &rows[i].moved}}) {
                to->keys += from->keys;
                to->bytes += from->bytes;
            }
            others.changed_bytes += rows[i].changed_bytes;
        }
        if (rows.size() > options.max_diff_rows)
            rows.resize(options.max_diff_rows);
        report_.rows = std::move(rows);
    }

private:
    const MountedContent& old_;
    const MountedContent& new_;
    DiffReport& report_;
    std::map<std::pair<std::string, std::string>, DiffRow> rows_;
};

// A small JSON writer for the report: strings escaped for a place inside an HTML script
// element.
class Json {
public:
    // Writes a quoted string without a comma before it, so callers other than key and text would
    // have to take care of that. Bytes from 0x80 up are passed through, so the text must already
    // be valid UTF-8, which report_text provides.
    void string(std::string_view text) {
        out_ += '"';
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            // Angle brackets and ampersands are escaped so that a name containing a closing script
            // tag cannot end the element that holds the JSON. A JSON parser turns the escapes back
            // into the same characters.
            case '<':
                out_ += "\\u003c";
                break;
            case '>':
                out_ += "\\u003e";
                break;
            case '&':
                out_ += "\\u0026";
                break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
                } else if (c == 0xE2 && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                    out_ += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // Skips the two bytes after the first; the loop's own step skips the first.
                    i += 2;
                } else {
                    out_ += static_cast<char>(c);
                }
            }
        }
        out_ += '"';
    }
    void key(std::string_view name) {
        comma();
        string(name);
        out_ += ':';
        // The value that follows a colon must have no comma, so the writer acts as if it stood at
        // the start of a container. The value's own call then clears the mark: fields a and b with
        // 1 and 2 come out as {"a":1,"b":2}.
        fresh_ = true;
    }
    void number(std::uint64_t value) {
        comma();
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    // For values that may be below zero, such as the change in bytes, which number would write as
    // a huge unsigned figure.
    void signed_number(std::int64_t value) {
        comma();
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    void boolean(bool value) {
        comma();
        out_ += value ? "true" : "false";
    }
    void null() {
        comma();
        out_ += "null";
    }
    void text(std::string_view value) {
        comma();
        string(value);
    }
    // A container is a value like any other, so it may need a comma before it, but its first
    // element must not have one. The writer keeps no stack: callers must close what they open,
    // with the matching bracket.
    void open(char bracket) {
        comma();
        out_ += bracket;
        fresh_ = true;
    }
    // After closing, the writer is in the middle of the outer container, so the next element there
    // gets a comma. This also holds when the closed container was empty.
    void close(char bracket) {
        out_ += bracket;
        fresh_ = false;
    }
    void field(std::string_view name, std::uint64_t value) {
        key(name);
        number(value);
    }
    void field_text(std::string_view name, std::string_view value) {
        key(name);
        text(value);
    }
    // Moves the text out, so it is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    void comma() {
        if (!fresh_)
            out_ += ',';
        fresh_ = false;
    }
    std::string out_;
    // True when the next element needs no comma: at the start, after an opening bracket and after
    // a key.
    bool fresh_ = true;
};

void write_keys_and_bytes(Json& json, std::string_view name, const KeysAndBytes& value) {
    json.key(name);
    json.open('{');
    json.field("keys", value.keys);
    json.field("bytes", value.bytes);
    json.close('}');
}

// Names the columns of a table whose rows are bare arrays. Rows carry no names, so the values must
// be written in exactly this order.
void write_fields(Json& json, std::initializer_list<std::string_view> names) {
    json.key("fields");
    json.open('[');
    for (const std::string_view name : names)
        json.text(name);
    json.close(']');
}

// The mod managers' flag: + wins over others, - loses to others, ± both.
std::string_view shadow_flag(const HoldingTotals& t) {
    // The case of both must be tested first, or an archive that wins some keys and loses others
    // would show only a plus. Keys held alone do not count: an archive with nothing but those gets
    // an empty flag.
    if (t.won.keys > 0 && t.lost.keys > 0)
        return "\u00b1";
    if (t.won.keys > 0)
        return "+";
    if (t.lost.keys > 0)
        return "-";
    return "";
}

// Writes into an object that is already open, so that listed rows can put their archive and
// namespace first and the row of others can do without them.
void write_diff_row(Json& json, const DiffRow& row) {
    write_keys_and_bytes(json, "added", row.added);
    write_keys_and_bytes(json, "removed", row.removed);
    write_keys_and_bytes(json, "changed", row.changed);
    write_keys_and_bytes(json, "moved", row.moved);
    json.key("changed_bytes_delta");
    json.signed_number(row.changed_bytes);
}

} // namespace

// Makes any bytes into valid UTF-8 without control characters, so that names can go into the JSON
// and onto a page. It alternates between a valid stretch, where only controls are escaped, and an
// invalid one, where every byte is: 41 FF 42 becomes A\xFFB. A backslash in the input is kept as
// it is.
std::string report_text(std::string_view bytes) {
    std::string out;
    // A lower bound, which is exact when nothing needs escaping; each escape takes four
    // characters.
    out.reserve(bytes.size());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const auto error = platform::find_utf8_error(rest);
        const std::size_t valid = error ? error->valid_up_to : rest.size();
        const std::string_view good = rest.substr(0, valid);
        for (std::size_t i = 0; i < good.size(); ++i) {
            const auto c = static_cast<unsigned char>(good[i]);
            // The bytes below 0x20 include tab and newline, so a result is always a single line.
            if (c < 0x20 || c == 0x7F) {
                append_byte_escape(out, c);
            } else if (platform::c1_control_at(good, i)) {
                append_byte_escape(out, static_cast<unsigned char>(good[i]));
                append_byte_escape(out, static_cast<unsigned char>(good[i + 1]));
                ++i;
            } else {
                out += good[i];
            }
        }
        if (!error)
            break;
        // No length means that the text ends in the middle of a character, so everything left is
        // escaped and the loop then ends.
        const std::size_t invalid = error->invalid_length.value_or(rest.size() - valid);
        for (std::size_t i = valid; i < valid + invalid; ++i)
            append_byte_escape(out, static_cast<unsigned char>(rest[i]));
        // The search starts again just after the bad bytes, so one broken name keeps all of its
        // readable parts.
        rest.remove_prefix(valid + invalid);
    }
    return out;
}

tl::expected<LayerReport, platform::ErrorChain>
report_layers(const MountedContent& content, std::span<const std::string> skipped,
              const ReportOptions& options, platform::ProgressCounters* progress) {
    // The whole gathering runs inside this call, so that running out of memory reaches the caller
    // as an error like any other. A report half filled at that point is dropped.
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<LayerReport, platform::ErrorChain> {
            LayerReport report;
            // Every text from outside goes through report_text on its way into the report, because
            // the JSON writer expects valid UTF-8.
            report.mounted_from = report_text(content.mounted_from);
            // Filled before the listing and in mount order, so that an archive's index means the
            // same in the content, the totals and the pairs.
            for (const MountedArchive& archive : content.archives)
                report.archives.push_back({.name = report_text(archive.name()),
                                           .path = report_text(archive.path),
                                           .totals = {},
                                           .namespaces = {}});
            for (const std::string& warning : skipped)
                report.skipped.push_back(report_text(warning));
            LayerGatherer gatherer(content, options, report);
            // A failure here discards the totals gathered so far. An index that could not be read
            // does not have to end up here: it can also arrive through index_read_failed.
            if (auto listed = content::list_merged(content.archives, {}, gatherer, progress);
                !listed)
                return tl::unexpected(std::move(listed.error()));
            gatherer.finish();
            return report;
        },
        [] { return platform::out_of_memory_error("failed to gather the report"); });
}

tl::expected<void, platform::ErrorChain>
add_verify_findings(LayerReport& report, std::span<const std::filesystem::path> paths,
                    const ReportOptions& options, unsigned jobs,
                    platform::ProgressCounters* progress) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<void, platform::ErrorChain> {
            // Gathered apart from the report and added only after the check has succeeded, so a
            // failed check leaves the report as it was, with verified unset.
            FindingList errors{.kind = "error"};
            FindingList warnings{.kind = "warning"};
            const ContentCheckReport check{
                .on_finding =
                    [&](const CheckedArchive& archive, dat::ArchiveFinding&& finding) {
                        // Anything that is not an error is filed as a warning.
                        FindingList& list =
                            finding.severity == dat::FindingSeverity::error ? errors : warnings;
                        ++list.count;
                        // Returns after counting but before the text is built, so a badly damaged
                        // archive with very many findings costs little beyond the first few.
                        if (list.first.size() >= options.top)
                            return;
                        // As exact as the finding allows: a full key when both parts are known,
                        // the namespace alone when there is no file id, and nothing when the
                        // finding concerns the archive as a whole.
                        std::string place;
                        if (finding.namespace_ && finding.file_id)
                            place = content::format_resource_key(finding.namespace_->as_str(),
                                                                 *finding.file_id) +
                                    ": ";
                        else if (finding.namespace_)
                            place = std::string(finding.namespace_->as_str()) + ": ";
                        list.first.push_back(report_text(
                            fmt::format("{}: {}{}", content::archive_file_name(archive.path), place,
                                        finding.text)));
                    },
            };
            // Zero jobs is raised to one. Payloads are read as well as indexes, and the work is
            // cut into tasks of 65536 entries.
            auto checked = check_content(paths,
                                         {.jobs = std::max(1U, jobs),
                                          .read_payloads = true,
                                          .entries_per_task = std::uint32_t{1} << 16,
                                          .progress = progress},
                                         check);
            if (!checked)
                return tl::unexpected(std::move(checked.error()));
            report.verified = true;
            // Appended after the lists from the listing, errors first, so the positions of the
            // earlier ones do not shift. They are added even when empty, so a verified report
            // shows them with a count of 0; a second call would add a second pair.
            report.findings.push_back(std::move(errors));
            report.findings.push_back(std::move(warnings));
            return {};
        },
        [] { return platform::out_of_memory_error("failed to gather the report"); });
}

// Compares two mounted contents. The numbers of keys come from the summary that diff_content
// returns, while the gatherer supplies the bytes and the rows, so the summary is stored before
// finish completes the report.
tl::expected<DiffReport, platform::ErrorChain> report_diff(const MountedContent& old_content,
                                                           const MountedContent& new_content,
                                                           const ReportOptions& options,
                                                           platform::ProgressCounters* progress) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<DiffReport, platform::ErrorChain> {
            DiffReport report;
            report.old_from = report_text(old_content.mounted_from);
            report.new_from = report_text(new_content.mounted_from);
            for (const MountedArchive& archive : old_content.archives)
                report.old_archives.push_back(report_text(archive.name()));
            for (const MountedArchive& archive : new_content.archives)
                report.new_archives.push_back(report_text(archive.name()));
            DiffGatherer gatherer(old_content, new_content, report);
            auto summary =
                diff_content(old_content.archives, new_content.archives, false, gatherer, progress);
            if (!summary)
                return tl::unexpected(std::move(summary.error()));
            report.summary = *summary;
            gatherer.finish(options);
            return report;
        },
        [] { return platform::out_of_memory_error("failed to gather the report"); });
}

// Writes the report as one object. Archives appear by index in the cells, the pairs and the
// differing copies, so the rows of archives must be written in the order of r.archives, without
// leaving any out.
std::string report_json(const LayerReport& r) {
    Json json;
    json.open('{');
    json.field("schema", 1);
    json.field_text("kind", "layers");
    json.field_text("mounted_from", r.mounted_from);
    json.key("summary");
    json.open('{');
    json.field("archives_mounted", r.archives.size());
    // The mount's warnings: an archive that could not be opened or exposes no namespace, or
    // entries whose names look like archives' (one warning for all of them).
    json.field("skipped", r.skipped.size());
    json.field("keys_served", r.keys_served);
    json.field("keys_unserved", r.keys_unserved);
    json.field("copies", r.copies);
    json.field("copies_hidden", r.copies_hidden);
    json.field("fallback_in_use", r.fallback_in_use);
    json.field("stored_bytes", r.stored_bytes);
    json.field("served_bytes", r.served_bytes);
    json.field("served_size", r.served_size);
    json.field("conflict_keys", r.conflict_keys);
    json.field("conflict_hidden_copies", r.conflict_hidden_copies);
    // The count from the algorithm is signed, while field takes an unsigned value, hence the cast.
    json.field("dead_weight_archives",
               static_cast<std::uint64_t>(
                   std::count_if(r.archives.begin(), r.archives.end(),
                                 [](const ReportArchive& a) { return a.dead_weight(); })));
    json.key("verified");
    json.boolean(r.verified);
    json.key("index_read_failed");
    json.boolean(r.index_read_failed);
    json.close('}');
    // The full texts; the summary carries only their number under the same name.
    json.key("skipped");
    json.open('[');
    for (const std::string& warning : r.skipped)
        json.text(warning);
    json.close(']');
    json.key("namespaces");
    json.open('[');
    for (const NamespaceSummary& ns : r.namespaces) {
        json.open('{');
        json.field_text("namespace", ns.namespace_);
        json.field("keys_served", ns.keys_served);
        json.field("keys_unserved", ns.keys_unserved);
        json.field("copies_hidden", ns.copies_hidden);
        json.field("fallback_in_use", ns.fallback_in_use);
        json.field("stored_bytes", ns.stored_bytes);
        json.field("served_bytes", ns.served_bytes);
        json.field("served_size", ns.served_size);
        json.close('}');
    }
    json.close(']');
    // Archives and their cells as tables, a row of values per archive under one list of field
    // names: tens of thousands of archives stay within a few megabytes.
    json.key("archives");
    json.open('{');
    // Seventeen names for the seventeen values of a row: the name, fourteen numbers, the flag and
    // dead_weight. A column added here needs its value at the same place in the loop below.
    write_fields(json, {"name", "copies", "stored_bytes", "alone_keys", "alone_bytes", "won_keys",
                        "won_bytes", "lost_keys", "lost_bytes", "served_keys", "served_bytes",
                        "served_size", "hidden_copies", "hidden_bytes", "fallback_in_use", "flag",
                        "dead_weight"});
    json.key("rows");
    json.open('[');
    for (const ReportArchive& a : r.archives) {
        const HoldingTotals& t = a.totals;
        json.open('[');
        json.text(a.name);
        for (const std::uint64_t value :
             {t.copies, t.stored_bytes, t.alone.keys, t.alone.bytes, t.won.keys, t.won.bytes,
              t.lost.keys, t.lost.bytes, t.served_keys(), t.served_bytes(), t.served_size,
              t.hidden_copies, t.hidden_bytes, t.fallback_in_use})
            json.number(value);
        json.text(shadow_flag(t));
        json.boolean(a.dead_weight());
        json.close(']');
    }
    json.close(']');
    json.close('}');
    // Each archive's namespaces; a null namespace sums the archive's namespaces not listed.
    json.key("cells");
    json.open('{');
    // Ten names: the archive's index, the namespace and eight numbers. Here lost_keys follows the
    // served figures, unlike in the archives' table, so the two lists of values cannot be
    // exchanged.
    write_fields(json,
                 {"archive", "namespace", "copies", "stored_bytes", "served_keys", "served_bytes",
                  "lost_keys", "hidden_copies", "hidden_bytes", "fallback_in_use"});
    json.key("rows");
    json.open('[');
    for (std::size_t i = 0; i < r.archives.size(); ++i)
        for (const NamespaceCell& cell : r.archives[i].namespaces) {
            const HoldingTotals& t = cell.totals;
            json.open('[');
            json.number(i);
            if (cell.namespace_.empty())
                json.null();
            else
                json.text(cell.namespace_);
            for (const std::uint64_t value :
                 {t.copies, t.stored_bytes, t.served_keys(), t.served_bytes(), t.lost.keys,
                  t.hidden_copies, t.hidden_bytes, t.fallback_in_use})
                json.number(value);
            json.close(']');
        }
    json.close(']');
    json.close('}');
    json.key("pairs");
    json.open('[');
    for (const ShadowPair& p : r.pairs) {
        json.open('{');
        // Both archives are given as indexes into the rows of archives, counted from 0.
        json.field("hider", p.hider);
        json.field("hidden", p.hidden);
        json.field("keys", p.keys);
        json.field("bytes", p.bytes);
        json.close('}');
    }
    json.close(']');
    json.field("pairs_total", r.pairs_total);
    json.key("pairs_exact");
    json.boolean(r.pairs_exact);
    json.key("other_pairs");
    json.open('{');
    // Cannot wrap, because finish keeps pairs_total at least as large as the number of listed
    // pairs. When pairs_exact is false it includes slots taken over more than once, so it is not a
    // count of distinct pairs.
    json.field("pairs", r.pairs_total - r.pairs.size());
    json.field("keys", r.other_pairs.keys);
    json.field("bytes", r.other_pairs.bytes);
    json.close('}');
    json.key("findings");
    json.open('[');
    for (const FindingList& f : r.findings) {
        json.open('{');
        json.field_text("kind", f.kind);
        json.field("count", f.count);
        json.key("first");
        json.open('[');
        // A list holds either texts or differing copies, and both go into the same array: readers
        // find strings for some kinds and objects for others.
        for (const std::string& text : f.first)
            json.text(text);
        for (const DifferingCopy& c : f.copies) {
            json.open('{');
            json.field_text("key", c.key);
            json.field("winner", c.winner);
            json.field("hidden", c.hidden);
            json.field("winner_size", c.winner_size);
            json.field("hidden_size", c.hidden_size);
            json.close('}');
        }
        json.close(']');
        // Every example was counted before it was stored, so this does not go below zero. With 25
        // findings and 10 shown it gives 15.
        json.field("others", f.count - f.first.size() - f.copies.size());
        json.close('}');
    }
    json.close(']');
    json.close('}');
    return json.take();
}

// The counterpart for a diff. The summary gives keys only, unchanged and unreadable ones included;
// the totals add stored bytes for the four kinds of difference; the rows split these by archive
// and namespace.
std::string report_json(const DiffReport& r) {
    Json json;
    json.open('{');
    json.field("schema", 1);
    json.field_text("kind", "diff");
    json.field_text("old", r.old_from);
    json.field_text("new", r.new_from);
    json.key("summary");
    json.open('{');
    json.field("added", r.summary.added);
    json.field("removed", r.summary.removed);
    json.field("changed", r.summary.changed);
    json.field("moved", r.summary.moved);
    json.field("unchanged", r.summary.unchanged);
    json.field("unreadable", r.summary.unreadable);
    json.field("old_archives", r.old_archives.size());
    json.field("new_archives", r.new_archives.size());
    json.key("index_read_failed");
    json.boolean(r.index_read_failed);
    json.close('}');
    json.key("totals");
    json.open('{');
    write_keys_and_bytes(json, "added", r.added);
    write_keys_and_bytes(json, "removed", r.removed);
    write_keys_and_bytes(json, "changed", r.changed);
    write_keys_and_bytes(json, "moved", r.moved);
    json.close('}');
    json.key("rows");
    json.open('[');
    for (const DiffRow& row : r.rows) {
        json.open('{');
        json.field_text("archive", row.archive);
        json.field_text("namespace", row.namespace_);
        write_diff_row(json, row);
        json.close('}');
    }
    json.close(']');
    json.field("rows_total", r.rows_total);
    // Written even when every row is listed, with 0 rows and zero totals, so readers need not test
    // for it. Together with the listed rows it adds up to the totals above.
    json.key("other_rows");
    json.open('{');
    json.field("rows", r.rows_total - r.rows.size());
    write_diff_row(json, r.other_rows);
    json.close('}');
    json.close('}');
    return json.take();
}

} // namespace quellmar::toolkit
