// SPDX-License-Identifier: MIT
#include "layered_fixture.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/toolkit/conflicts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

using test_support::bytes_of;
using test_support::QraTestEntry;
using testing_fixture::mounted_in_memory;

// Stacks small in-memory archives, runs find_conflicts over them and compares what the observer
// was told, and the totals, with lists worked out by hand. The archive that comes first in the
// vector serves a key, and the copies of a key are numbered in that same order. Broken entries
// show when a payload is really read, because reading one leaves an error behind. The recorders
// copy what they are given, so the checks can run after the search has returned.
QraTestEntry entry(std::uint32_t id, std::string_view data, bool compressed = false) {
    return {.file_id = id, .data = bytes_of(data), .compressed = compressed};
}

// The payload is stored as it stands and marked compressed, so decompressing it fails. The
// declared size decides whether it gets that far: against a winner of another size the copy
// differs without a read, while an equal size forces one.
QraTestEntry broken(std::uint32_t id, std::uint32_t size) {
    return {.file_id = id,
            .data = bytes_of("x"),
            .compressed = true,
            .payload = bytes_of("junk"),
            .size = size};
}

// Owns its content and error text, so it does not depend on the KeyConflict after the callback
// returns.
struct Seen {
    std::uint32_t file_id;
    std::vector<CopyContent> content;
    // Holds "copy N: text", where N is the index of the copy that failed. This is what tells a
    // broken winner from a broken hidden copy.
    std::optional<std::string> read_error;

    friend bool operator==(const Seen&, const Seen&) = default;
};

class Recorder final : public ConflictObserver {
public:
    std::vector<Seen> seen;

    void conflict(const KeyConflict& c) override {
        std::optional<std::string> read_error;
        if (c.read_error)
            read_error = fmt::format("copy {}: {}", c.read_error->copy, c.read_error->error.text());
        seen.push_back({c.key.file_id, {c.content.begin(), c.content.end()}, read_error});
    }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {
        // Fails the test at once, since the archives here are in order and an ignored report would
        // hide a wrong one.
        ADD_FAILURE() << "no span is out of order";
    }
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {
        ADD_FAILURE() << "every index reads";
    }
};

TEST(Conflicts, ComparesHiddenCopiesWithTheWinnerAfterDecompression) {
    // Key 5 has one copy and must not be reported. Key 3 sets a winner of 5 bytes against a broken
    // copy that declares 9, while the broken copies of keys 4 and 6 declare the 4 bytes of their
    // counterparts.
    const std::vector<MountedArchive> archives{
        mounted_in_memory("a.qra", {entry(1, "same"), entry(2, "mine"), entry(3, "short"),
                                    broken(4, 4), entry(5, "alone"), entry(6, "six!")}),
        mounted_in_memory("b.qra", {entry(1, "same", true), entry(2, "your"), broken(3, 9),
                                    entry(4, "four"), broken(6, 4)}),
    };
    Recorder recorder;
    const auto summary = find_conflicts(archives, true, recorder);
    ASSERT_TRUE(summary);

    using enum CopyContent;
    // The first value belongs to the winner and stays identical even when the winner is the copy
    // that fails, as for key 4. The hidden copy is then the one called unreadable, as it cannot be
    // compared.
    const std::vector<Seen> expected{
        {1, {identical, identical}, std::nullopt},
        {2, {identical, differs}, std::nullopt},
        // Another size differs without a read, so the broken payload goes unnoticed.
        {3, {identical, differs}, std::nullopt},
        // The winner is the broken copy.
        {4, {identical, unreadable}, "copy 0: Failed to recover compressed file 00000004"},
        {6, {identical, unreadable}, "copy 1: Failed to recover compressed file 00000006"},
    };
    EXPECT_EQ(recorder.seen, expected);
    // Each of the five keys has one hidden copy: key 1 is identical, 2 and 3 differ, 4 and 6 are
    // unreadable. The identical bytes count what the hidden copy takes up in b.qra, its compressed
    // size, and not the 4 bytes of "same".
    EXPECT_EQ(*summary, (ConflictSummary{.keys = 5,
                                         .hidden_copies = 5,
                                         .identical = 1,
                                         .identical_bytes =
                                             test_support::zstd_compress(bytes_of("same")).size(),
                                         .differing = 2,
                                         .unreadable = 2}));
}

// A hidden copy with the winner's data but another type_id, storage_id or flag bit differs,
// and says in what; the compressed bit and the fallback mark are no difference.
TEST(Conflicts, ComparesTheFieldsThatTheClientReadsWithTheData) {
    const std::vector<MountedArchive> archives{
        mounted_in_memory("a.qra", {entry(1, "one"), entry(2, "two"), entry(3, "three"),
                                    entry(4, "four"), entry(5, "five")}),
        mounted_in_memory(
            "b.qra",
            {{.file_id = 1, .data = bytes_of("one"), .type_id = 7},
             {.file_id = 2, .data = bytes_of("two"), .storage_id = 2},
             {.file_id = 3, .data = bytes_of("three"), .flags = std::uint8_t{0x02}},
             {.file_id = 4, .data = bytes_of("four"), .compressed = true, .fallback = true},
             {.file_id = 5, .data = bytes_of("FIVE!"), .type_id = 7}}),
    };
    std::vector<std::pair<CopyContent, CopyDifferences>> hidden;
    // A local class cannot use the variables of the test around it, so the list is handed in by
    // reference.
    class FieldRecorder final : public ConflictObserver {
    public:
        explicit FieldRecorder(std::vector<std::pair<CopyContent, CopyDifferences>>& hidden)
            : hidden_(hidden) {}
        void conflict(const KeyConflict& c) override {
            // Guards the index 1 below. A failed ASSERT leaves only this callback, not the test,
            // so the pair would then be missing from the list.
            ASSERT_EQ(c.differences.size(), 2u);
            // The winner is compared with itself, so no field of its own entry may be marked.
            EXPECT_EQ(c.differences[c.key.winner], CopyDifferences{});
            hidden_.emplace_back(c.content[1], c.differences[1]);
        }
        void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {
        }
        void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                               const dat::DatError&) override {}

    private:
        std::vector<std::pair<CopyContent, CopyDifferences>>& hidden_;
    } recorder(hidden);
    const auto summary = find_conflicts(archives, true, recorder);
    using enum CopyContent;
    // Keys 1 to 3 have equal data and differ through one field each. Key 5 differs in data and
    // type_id, and both must be marked, so the comparison may not stop at the first difference.
    EXPECT_EQ(hidden, (std::vector<std::pair<CopyContent, CopyDifferences>>{
                          {differs, {.type_id = true}},
                          {differs, {.storage_id = true}},
                          {differs, {.other_flags = true}},
                          {identical, {}},
                          {differs, {.data = true, .type_id = true}}}));
    // The result is compared without being unwrapped, so a failed search is unequal to the summary
    // and fails here too.
    EXPECT_EQ(summary, (ConflictSummary{.keys = 5,
                                        .hidden_copies = 5,
                                        .identical = 1,
                                        .identical_bytes =
                                            test_support::zstd_compress(bytes_of("four")).size(),
                                        .differing = 4}));
}

TEST(Conflicts, WithoutContentNothingIsRead) {
    // Both copies are broken and declare the same size, so any attempt to compare their data would
    // show up as a read error.
    const std::vector<MountedArchive> archives{mounted_in_memory("a.qra", {broken(1, 4)}),
                                               mounted_in_memory("b.qra", {broken(1, 4)})};
    Recorder recorder;
    const auto summary = find_conflicts(archives, false, recorder);
    // The conflict is still reported from the indexes alone, with an empty content list in place
    // of a verdict for each copy.
    EXPECT_EQ(recorder.seen, (std::vector<Seen>{{1, {}, std::nullopt}}));
    EXPECT_EQ(summary, (ConflictSummary{.keys = 1, .hidden_copies = 1}));
}

} // namespace
} // namespace quellmar::toolkit
