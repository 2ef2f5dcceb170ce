// SPDX-License-Identifier: MIT
#include "layered_fixture.hpp"
#include "listing_fixture.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "thread_refusal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

// Archive 0 comes first in precedence, but a fallback entry gives way to a normal one: a's 3 loses
// to b's, while a's normal 7 wins over c's fallback. Index positions run on across the namespaces
// of an archive, so a's 7 is at position 2.
std::vector<ArchiveSpec> layers() {
    return {{"a.qra", {{"eor/cell", {{1, false}, {3, true}}}, {"eor/portal", {{7, false}}}}},
            {"b.qra", {{"eor/cell", {{2, false}, {3, false}, {3, false}, {3, false}}}}},
            {"c.qra", {{"eor/portal", {{7, true}, {9, false}}}}}};
}

struct ListingCase {
    const char* name;
    ListingFilter filter;
    std::vector<std::string> lines;
};

void PrintTo(const ListingCase& c, std::ostream* out) {
    *out << c.name;
}

class MergedListing : public testing::TestWithParam<ListingCase> {};

TEST_P(MergedListing, VisitsEveryServedKeyInOrderWithAllCopies) {
    const LayeredContent content = build_layered(layers());
    Recorder recorder;
    ASSERT_TRUE(list_merged(content.archives, GetParam().filter, recorder));
    EXPECT_EQ(recorder.lines, GetParam().lines);
    // b.qra holds id 3 three times in a row, and this must not be told as a span out of order:
    // equal neighbours are no descent.
    EXPECT_TRUE(recorder.notes.empty());
}

// The result is dereferenced without a check, so `label` has to be a valid namespace label.
dat::ResourceNamespace ns(std::string_view label) {
    return *dat::ResourceNamespace::new_(label);
}

// The entries of the spans listed, done and total, whatever part of them the filter's ids
// leave out: a display of the listing's progress ends at its total.
TEST(MergedListingProgress, CountsEveryEntryOfTheSpansListed) {
    const LayeredContent content = build_layered(layers());
    const struct {
        ListingFilter filter;
        std::uint64_t entries;
    } cases[] = {{{}, 9},
                 {{.namespaces = {ns("eor/portal")}}, 3},
                 {{.first_id = 2, .last_id = 3}, 9},
                 {{.namespaces = {ns("eor/cell")}, .first_id = 9, .last_id = 9}, 6}};
    for (const auto& c : cases) {
        Recorder recorder;
        platform::ProgressCounters progress;
        ASSERT_TRUE(list_merged(content.archives, c.filter, recorder, &progress));
        EXPECT_EQ(progress.units_total.load(), c.entries);
        EXPECT_EQ(progress.units_done.load(), c.entries);
    }
}

// Both ends of an id range are included and it applies within each namespace: 2 to 7 keeps
// eor/cell:2 and eor/portal:7 and drops 1 and 9. A namespace that no archive holds gives an empty
// listing, not an error.
INSTANTIATE_TEST_SUITE_P(
    Filters, MergedListing,
    testing::Values(
        ListingCase{"everything",
                    {},
                    {"eor/cell:1 holding 1 0@0 wins", "eor/cell:2 holding 1 1@0 wins",
                     // The bisection of b's span 0..3 meets position 1 first.
                     "eor/cell:3 holding 2 0@1 unused fallback 1@1 wins 1@2 unreachable "
                     "duplicate 1@3 unreachable duplicate",
                     "eor/portal:7 holding 2 0@2 wins 2@0 unused fallback",
                     "eor/portal:9 holding 1 2@1 wins"}},
        ListingCase{"one_namespace",
                    {.namespaces = {ns("eor/portal")}},
                    {"eor/portal:7 holding 2 0@2 wins 2@0 unused fallback",
                     "eor/portal:9 holding 1 2@1 wins"}},
        ListingCase{"id_range",
                    {.first_id = 2, .last_id = 7},
                    {"eor/cell:2 holding 1 1@0 wins",
                     "eor/cell:3 holding 2 0@1 unused fallback 1@1 wins 1@2 unreachable "
                     "duplicate 1@3 unreachable duplicate",
                     "eor/portal:7 holding 2 0@2 wins 2@0 unused fallback"}},
        ListingCase{"namespace_nobody_serves", {.namespaces = {ns("eor/text")}}, {}}),
    test_support::CaseName());

// Like ListingCase, but with archives of its own and the notes it expects. A note gives the
// archive, the namespace and the position of the first entry whose id is below the one before it.
struct DisorderCase {
    const char* name;
    std::vector<ArchiveSpec> archives;
    ListingFilter filter;
    std::vector<std::string> notes;
    std::vector<std::string> lines;
};

void PrintTo(const DisorderCase& c, std::ostream* out) {
    *out << c.name;
}

class MergedListingOutOfOrder : public testing::TestWithParam<DisorderCase> {};

// A span out of order is told once, and its copies are exactly what the archive's lookup
// makes of them: the ones it reaches take part in the precedence rule, the others are listed
// as unreachable, and a key that only they hold is unserved.
TEST_P(MergedListingOutOfOrder, ListsWhatTheLookupReaches) {
    const LayeredContent content = build_layered(GetParam().archives);
    Recorder recorder;
    ASSERT_TRUE(list_merged(content.archives, GetParam().filter, recorder));
    EXPECT_EQ(recorder.notes, GetParam().notes);
    EXPECT_EQ(recorder.lines, GetParam().lines);
}

// In 1, 5, 2, 3, 6 a lookup of 5 meets 2 at position 2, goes right to 3 and then to 6, and ends
// without reaching position 1. No other archive holds 5, so it is unserved, whereas in the first
// case b.qra serves it. In the id_range case the descent is still told, although the entry at
// position 2 has id 2 and lies outside the filter.
INSTANTIATE_TEST_SUITE_P(
    Spans, MergedListingOutOfOrder,
    testing::Values(
        // The bisection of 0..2 meets 3 first: 5 lies where no lookup of it goes.
        DisorderCase{"five_three_nine",
                     {{"a.qra", {{"n", {{5, false}, {3, false}, {9, false}}}}},
                      {"b.qra", {{"n", {{5, false}}}}}},
                     {},
                     {"out of order: 0 n 1"},
                     {"n:3 holding 1 0@1 wins", "n:5 holding 2 0@0 unreachable 1@0 wins",
                      "n:9 holding 1 0@2 wins"}},
        DisorderCase{
            "descent_in_the_middle",
            {{"a.qra", {{"n", {{1, false}, {5, false}, {2, false}, {3, false}, {6, false}}}}},
             {"b.qra", {{"n", {{2, false}}}}}},
            {},
            {"out of order: 0 n 2"},
            {"n:1 holding 1 0@0 wins", "n:2 holding 2 0@2 wins 1@0 shadowed",
             "n:3 holding 1 0@3 wins", "unserved n:5 holding 1 0@1 unreachable",
             "n:6 holding 1 0@4 wins"}},
        // The lookup of 3 ends at position 0; the 3 after the 5 is a duplicate it never returns.
        DisorderCase{
            "duplicate_out_of_place",
            {{"a.qra", {{"n", {{3, false}, {5, false}, {3, false}}}}}},
            {},
            {"out of order: 0 n 2"},
            {"n:3 holding 1 0@0 wins 0@2 unreachable duplicate", "n:5 holding 1 0@1 wins"}},
        DisorderCase{
            "id_range",
            {{"a.qra", {{"n", {{1, false}, {5, false}, {2, false}, {3, false}, {6, false}}}}}},
            {.first_id = 3, .last_id = 5},
            {"out of order: 0 n 2"},
            {"n:3 holding 1 0@3 wins", "unserved n:5 holding 1 0@1 unreachable"}}),
    test_support::CaseName());

TEST(MergedListingDefects, UnreadableIndexLeavesThatArchiveOutAndIsTold) {
    // The `true` makes reads fail only after the archive has been opened, so the failure strikes
    // while the index is listed.
    const LayeredContent content = build_layered(
        {{"a.qra", {{"n", {{1, false}}}}, true}, {"b.qra", {{"n", {{1, false}, {2, false}}}}}});
    Recorder recorder;
    // The listing as a whole still succeeds. The failed archive is not counted as holding key 1,
    // and b's copy wins instead of being shadowed.
    ASSERT_TRUE(list_merged(content.archives, {}, recorder));
    EXPECT_EQ(recorder.notes, (std::vector<std::string>{
                                  "read failed: 0 n IO error: Input/output error (os error 5)"}));
    EXPECT_EQ(recorder.lines,
              (std::vector<std::string>{"n:1 holding 1 1@0 wins", "n:2 holding 1 1@1 wins"}));
}

TEST(MergedListingDefects, IndexIsReadInBlocksNotPerEntry) {
    ArchiveSpec big{"big.qra", {{"n", {}}}};
    for (std::uint32_t id = 0; id < 5000; ++id)
        big.namespaces[0].entries.push_back({id, false});
    const LayeredContent content = build_layered({big});
    // Opening the archive has already made reads of its own; they are dropped so that only those
    // of the listing are counted.
    content.states[0]->reads.clear();
    Recorder recorder;
    ASSERT_TRUE(list_merged(content.archives, {}, recorder));
    EXPECT_EQ(recorder.lines.size(), 5000u);
    // 300,000 bytes of index read once whole to check its order, then merged in default
    // blocks of 64 KiB.
    EXPECT_EQ(content.states[0]->reads.size(), 6u);
}

// The spans' orders are checked on worker threads ahead of the merge, or all on the calling
// thread when no thread can be had: either way the listing is told every span out of order and
// every index that cannot be read once, namespace by namespace in mount order before any of
// the namespace's keys, and lists the same keys.
struct OrderCheckCase {
    const char* name;
    ListingFilter filter;
    std::vector<std::string> notes;
};

void PrintTo(const OrderCheckCase& c, std::ostream* out) {
    *out << c.name;
}

class MergedListingOrderChecks : public testing::TestWithParam<OrderCheckCase> {};

// Each note, and the number of keys listed before it.
std::vector<std::string> notes_in_place(const Recorder& recorder,
                                        const std::vector<std::size_t>& keys_before) {
    std::vector<std::string> placed;
    for (std::size_t i = 0; i < recorder.notes.size(); ++i)
        placed.push_back(fmt::format("{} after {} keys", recorder.notes[i], keys_before[i]));
    return placed;
}

// A recorder that also counts the keys listed before each note.
class PlacingRecorder final : public ListingObserver {
public:
    void key(const ListedKey& key) override { recorder.key(key); }
    void unserved_key(const ListedKey& key) override { recorder.unserved_key(key); }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        keys_before.push_back(recorder.lines.size());
        recorder.span_out_of_order(archive, ns, position);
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        keys_before.push_back(recorder.lines.size());
        recorder.index_read_failed(archive, ns, error);
    }

    Recorder recorder;
    std::vector<std::size_t> keys_before;
};

TEST_P(MergedListingOrderChecks, TellTheSameWhicheverThreadChecks) {
    const LayeredContent content = build_layered(spans_to_check());
    PlacingRecorder serial;
    {
        const ScopedThreadRefusal refusal;
        ASSERT_TRUE(list_merged(content.archives, GetParam().filter, serial));
    }
    EXPECT_EQ(serial.recorder.notes, GetParam().notes);
    // Repeated, since which thread checks which span changes from run to run.
    for (int run = 0; run < 20; ++run) {
        PlacingRecorder threaded;
        ASSERT_TRUE(list_merged(content.archives, GetParam().filter, threaded));
        EXPECT_EQ(notes_in_place(threaded.recorder, threaded.keys_before),
                  notes_in_place(serial.recorder, serial.keys_before));
        EXPECT_EQ(threaded.recorder.lines, serial.recorder.lines);
    }
}

const std::string kUnreadable = "IO error: Input/output error (os error 5)";

INSTANTIATE_TEST_SUITE_P(
    Filters, MergedListingOrderChecks,
    testing::Values(
        OrderCheckCase{"everything",
                       {},
                       {"out of order: 0 eor/cell 1", "read failed: 4 eor/cell " + kUnreadable,
                        "out of order: 9 eor/cell 3", "out of order: 3 eor/portal 1203",
                        "read failed: 4 eor/text " + kUnreadable, "out of order: 6 eor/text 712"}},
        OrderCheckCase{"two_namespaces",
                       {.namespaces = {ns("eor/portal"), ns("eor/text")}},
                       {"out of order: 3 eor/portal 1203", "read failed: 4 eor/text " + kUnreadable,
                        "out of order: 6 eor/text 712"}},
        // The ids outside the filter's are still read to check each span's order.
        OrderCheckCase{"id_range",
                       {.first_id = 4, .last_id = 6},
                       {"out of order: 0 eor/cell 1", "read failed: 4 eor/cell " + kUnreadable,
                        "out of order: 9 eor/cell 3", "out of order: 3 eor/portal 1203",
                        "read failed: 4 eor/text " + kUnreadable, "out of order: 6 eor/text 712"}}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content
