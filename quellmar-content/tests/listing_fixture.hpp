// SPDX-License-Identifier: MIT
#pragma once

// What the merged listing's tests share: recorders of everything that the listing tells, and
// content whose spans' order checks meet every case.

#include "layered_fixture.hpp"
#include "quellmar/content/merged_listing.hpp"

#include <fmt/format.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quellmar::content::testing_fixture {

// The listing as lines "ns:id archive@position state ...", and what it was told besides.
class Recorder final : public ListingObserver {
public:
    void key(const ListedKey& key) override { key_line("", key); }
    void unserved_key(const ListedKey& key) override { key_line("unserved ", key); }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        notes.push_back(fmt::format("out of order: {} {} {}", archive, ns, position));
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        notes.push_back(fmt::format("read failed: {} {} {}", archive, ns, error.text()));
    }

    std::vector<std::string> lines;
    std::vector<std::string> notes;

private:
    void key_line(std::string_view prefix, const ListedKey& key) {
        std::string line = fmt::format("{}{}:{} holding {}", prefix, *key.namespace_, key.file_id,
                                       key.archives_holding);
        for (const ArchiveCopy& copy : key.copies)
            line += fmt::format(" {}@{} {}", copy.archive, copy.index_position,
                                copy_state_text(copy.state));
        lines.push_back(line);
    }
};

// Every call as one line, in the order made, and whether each came on the thread that made
// the recorder; with the merge on a thread of its own or not.
class CallLog final : public ListingObserver {
public:
    explicit CallLog(bool overlaps) : overlaps_(overlaps) {}

    bool overlaps_merge() const override { return overlaps_; }
    void key(const ListedKey& key) override { key_line("", key); }
    void unserved_key(const ListedKey& key) override { key_line("unserved ", key); }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        add(fmt::format("out of order: {} {} {}", archive, ns, position));
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        add(fmt::format("read failed: {} {} {}", archive, ns, error.text()));
    }

    std::vector<std::string> calls;
    bool all_on_this_thread = true;

private:
    void key_line(std::string_view prefix, const ListedKey& key) {
        std::string line = fmt::format("{}{}:{} holding {} winner {}", prefix, *key.namespace_,
                                       key.file_id, key.archives_holding, key.winner);
        for (const ArchiveCopy& copy : key.copies)
            line +=
                fmt::format(" {}@{} {} {}+{}", copy.archive, copy.index_position,
                            copy_state_text(copy.state), copy.entry.offset, copy.entry.comp_size);
        add(std::move(line));
    }
    void add(std::string call) {
        all_on_this_thread = all_on_this_thread && std::this_thread::get_id() == thread_;
        calls.push_back(std::move(call));
    }

    bool overlaps_;
    std::thread::id thread_ = std::this_thread::get_id();
};

// Ten archives with spans of three namespaces, 23 spans in all. Those longer than a window
// (1,092 entries here) are checked on their own; the others from the window that merges them.
// Four spans are out of order: a's eor/cell descends at position 1 and j's eor/cell at 3 (both
// short), d's eor/portal at 1,203 and g's eor/text at 712 (both long). Every read of e's index
// fails, in a long span and in a short one. Most ids have copies in several archives.
inline std::vector<ArchiveSpec> spans_to_check() {
    const auto run = [](std::uint32_t first, std::uint32_t count, std::uint32_t step) {
        std::vector<EntrySpec> entries;
        for (std::uint32_t i = 0; i < count; ++i)
            entries.push_back({first + i * step, i % 5 == 2});
        return entries;
    };
    const auto with = [](std::vector<EntrySpec> entries, std::size_t at, std::uint32_t id) {
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), {id, false});
        return entries;
    };
    return {
        {"a.qra", {{"eor/cell", {{5}, {3}, {9}, {3}}}, {"eor/text", run(1, 6, 2)}}},
        {"b.qra", {{"eor/cell", run(2, 1500, 1)}, {"eor/portal", run(1, 4, 3)}}},
        {"c.qra",
         {{"eor/cell", run(1, 5, 2)}, {"eor/portal", run(2, 1100, 2)}, {"eor/text", run(3, 3, 1)}}},
        {"d.qra", {{"eor/cell", run(4, 1200, 1)}, {"eor/portal", with(run(1, 1300, 2), 2, 5000)}}},
        {"e.qra", {{"eor/cell", run(1, 1500, 1)}, {"eor/text", run(2, 3, 1)}}, true},
        {"f.qra", {{"eor/portal", run(5, 4, 1)}, {"eor/text", run(1, 9, 1)}}},
        {"g.qra",
         {{"eor/cell", run(3, 6, 1)},
          {"eor/portal", run(1, 6, 1)},
          {"eor/text", with(run(4, 1400, 1), 700, 2)}}},
        {"h.qra", {{"eor/cell", run(6, 3, 2)}, {"eor/text", run(5, 1200, 1)}}},
        {"i.qra",
         {{"eor/cell", run(1, 2000, 1)}, {"eor/portal", run(3, 3, 3)}, {"eor/text", run(7, 2, 1)}}},
        {"j.qra", {{"eor/cell", {{1}, {4}, {6}, {2}, {6}, {8}}}, {"eor/portal", run(2, 2, 5)}}},
    };
}

} // namespace quellmar::content::testing_fixture
