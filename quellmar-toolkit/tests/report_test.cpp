// SPDX-License-Identifier: MIT
#include "layered_fixture.hpp"
#include "quellmar/content/mount.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/report.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quellmar::toolkit {
namespace {

using content::MountedArchive;
using content::testing_fixture::mounted_in_memory;
using test_support::bytes_of;
using test_support::QraTestEntry;

// Leaves every field but the id and the data at its default. The byte totals expected below take a
// copy's size to be the length of this string, so changing a string changes the expected numbers.
QraTestEntry entry(std::uint32_t id, std::string_view data) {
    return {.file_id = id, .data = bytes_of(data)};
}

// The order of the archives is their precedence: where two hold the same key, the tests below
// expect the earlier one to serve it.
MountedContent content_of(std::vector<MountedArchive> archives) {
    return {.mounted_from = "content", .archives = std::move(archives)};
}

struct TextCase {
    std::string bytes;
    std::string shown;
};

// Escaping goes byte by byte, and only for what cannot be shown. The valid pair C2 85 is escaped
// because it encodes a control character, while the valid C3 A9 stays. A sequence cut short loses
// only its own bytes: in E2 82 x, the x survives. Markup passes through unchanged, since this is
// plain text and not HTML.
TEST(ReportText, KeepsUtf8AndEscapesControlsAndInvalidBytes) {
    const std::vector<TextCase> cases = {
        {"core.qra", "core.qra"},        {"caf\xc3\xa9.qra", "caf\xc3\xa9.qra"},
        {"a\x01z", "a\\x01z"},           {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},         {"c1\xc2\x85", "c1\\xC2\\x85"},
        {"bad\xff.qra", "bad\\xFF.qra"}, {"cut\xe2\x82", "cut\\xE2\\x82"},
        {"\xe2\x82x", "\\xE2\\x82x"},    {"</script>", "</script>"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(report_text(c.bytes), c.shown) << c.bytes;
}

// Archive a hides some of b's keys; c holds only keys that a or b serve, so it is dead weight.
class LayerReportTest : public testing::Test {
protected:
    // The copies of one key differ in length ("one", "ONE!", "1"), so a byte total shows which
    // copy was counted.
    MountedContent content = content_of({
        mounted_in_memory("a.qra", {entry(1, "one"), entry(2, "two"), entry(5, "five")}),
        mounted_in_memory("b.qra", {entry(1, "ONE!"), entry(3, "three"), entry(4, "four")}),
        mounted_in_memory("c.qra", {entry(1, "1"), entry(3, "3")}),
    });
};

TEST_F(LayerReportTest, CountsWhatEachArchiveWinsLosesAndHides) {
    const auto report = report_layers(content, {}, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->keys_served, 5U);
    // Eight copies for five distinct keys leave three hidden: key 1 in b and c, and key 3 in c.
    // Those two keys are the conflicts.
    EXPECT_EQ(report->copies, 8U);
    EXPECT_EQ(report->copies_hidden, 3U);
    EXPECT_EQ(report->conflict_keys, 2U);
    EXPECT_EQ(report->conflict_hidden_copies, 3U);
    ASSERT_EQ(report->archives.size(), 3U);
    const HoldingTotals& a = report->archives[0].totals;
    // Each pair is keys, then bytes. A key that other archives also hold counts as won, here key 1
    // with 3 bytes. Keys that no other archive holds count as alone, here 2 and 5 with 3 + 4
    // bytes.
    EXPECT_EQ(a.won, (KeysAndBytes{1, 3}));
    EXPECT_EQ(a.alone, (KeysAndBytes{2, 7}));
    EXPECT_EQ(a.lost, (KeysAndBytes{}));
    const HoldingTotals& b = report->archives[1].totals;
    // b wins key 3 over c (5 bytes), alone holds key 4 (4 bytes) and loses key 1 to a (4 bytes).
    // Losing a key does not make it dead weight while it still serves others.
    EXPECT_EQ(b.won, (KeysAndBytes{1, 5}));
    EXPECT_EQ(b.alone, (KeysAndBytes{1, 4}));
    EXPECT_EQ(b.lost, (KeysAndBytes{1, 4}));
    EXPECT_FALSE(report->archives[1].dead_weight());
    const HoldingTotals& c = report->archives[2].totals;
    EXPECT_EQ(c.lost, (KeysAndBytes{2, 2}));
    EXPECT_EQ(c.hidden_copies, 2U);
    EXPECT_TRUE(report->archives[2].dead_weight());
    // A hidden copy is charged to the archive that serves the key, so c's copy of 1 counts against
    // a and not against b. That gives three pairs of one key each, and a over b comes first with 4
    // bytes against 1.
    ASSERT_EQ(report->pairs.size(), 3U);
    // a hides b's 1 and c's 1; b hides c's 3: ties by keys rank by bytes, then by archive.
    EXPECT_EQ(report->pairs[0].hider, 0U);
    EXPECT_EQ(report->pairs[0].hidden, 1U);
    EXPECT_EQ(report->pairs[0].bytes, 4U);
    // The hidden copies of key 1 (in b and c) and of key 3 (in c) differ in size from the
    // winner's.
    ASSERT_EQ(report->findings[0].kind, "size");
    EXPECT_EQ(report->findings[0].count, 3U);
    EXPECT_EQ(report->findings[0].copies[0].key, "eor/text:0x00000001");
}

// Past --top, the pairs and findings are counted in an "others" total; past the cell budget,
// each archive keeps its largest cells and sums the rest.
TEST_F(LayerReportTest, BoundsWhatItListsAndCountsTheRest) {
    // With one row listed, the other two pairs hide one key each, hence two keys in the rest. The
    // finding still counts all three copies, and its JSON gives the two unlisted ones as others.
    const auto report = report_layers(content, {}, {.top = 1});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->pairs.size(), 1U);
    EXPECT_EQ(report->pairs_total, 3U);
    EXPECT_EQ(report->other_pairs.keys, 2U);
    EXPECT_EQ(report->findings[0].copies.size(), 1U);
    EXPECT_EQ(report->findings[0].count, 3U);
    const nlohmann::json json = nlohmann::json::parse(report_json(*report));
    EXPECT_EQ(json["other_pairs"]["pairs"], 2);
    EXPECT_EQ(json["findings"][0]["others"], 2);
}

// Past the budget of cells, an archive keeps its largest namespace and sums the others.
TEST(LayerReportCells, PastTheBudgetTheSmallerNamespacesAreSummed) {
    // eor/portal has fewer keys than eor/cell but more bytes (13 against 3), so the case tells
    // ranking by size from ranking by number of keys.
    auto reader = test_support::open_in_memory(test_support::QraBuilder{
        .namespaces = {{.label = "eor/cell", .entries = {entry(1, "1"), entry(2, "22")}},
                       {.label = "eor/portal", .entries = {entry(1, "large payload")}},
                       {.label = "eor/sound", .entries = {entry(1, "333")}}}}
                                                   .build());
    ASSERT_TRUE(reader);
    const MountedContent content =
        content_of({{"a.qra", std::make_shared<const dat::QraReader>(std::move(*reader))}});
    const auto whole = report_layers(content, {}, {});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->archives[0].namespaces.size(), 3U);
    const auto report = report_layers(content, {}, {.max_cells = 1});
    ASSERT_TRUE(report);
    const std::vector<NamespaceCell>& cells = report->archives[0].namespaces;
    // The summed row comes on top of the budget, so a budget of one cell yields two rows. It adds
    // up eor/cell and eor/sound: 2 + 1 copies and 3 + 3 bytes.
    ASSERT_EQ(cells.size(), 2U);
    EXPECT_EQ(cells[0].namespace_, "eor/portal");
    EXPECT_EQ(cells[1].namespace_, "");
    EXPECT_EQ(cells[1].totals.copies, 3U);
    EXPECT_EQ(cells[1].totals.stored_bytes, 6U);
    const nlohmann::json json = nlohmann::json::parse(report_json(*report));
    // In the JSON the summed row has null in its second column, which keeps it apart from a row
    // for a real namespace.
    EXPECT_TRUE(json["cells"]["rows"][1][1].is_null());
}

// An index block that cannot be read is a finding of the report, named by its archive, and
// the report says that it is not whole.
TEST(LayerReportFailures, AnUnreadableIndexIsAFindingAndMarksTheReport) {
    using content::testing_fixture::ArchiveSpec;
    content::testing_fixture::LayeredContent layered = content::testing_fixture::build_layered(
        {ArchiveSpec{.name = "a.qra", .namespaces = {{.label = "eor/text", .entries = {{1}}}}},
         ArchiveSpec{.name = "b.qra",
                     .namespaces = {{.label = "eor/text", .entries = {{1}, {2}}}},
                     .lookups_fail = true}});
    const MountedContent content = content_of(std::move(layered.archives));
    // The failed lookups in b.qra do not fail the call: a report still comes back, with the
    // failure recorded in it.
    const auto report = report_layers(content, {}, {});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->index_read_failed);
    // Looked up by kind, so the test does not depend on where this finding stands among the
    // others.
    const auto unreadable =
        std::find_if(report->findings.begin(), report->findings.end(),
                     [](const FindingList& list) { return list.kind == "index unreadable"; });
    ASSERT_NE(unreadable, report->findings.end());
    EXPECT_EQ(unreadable->count, 1U);
    ASSERT_EQ(unreadable->first.size(), 1U);
    // Finding the prefix at position 0 is a starts-with test. The text after it comes from the
    // read error and is left open.
    EXPECT_EQ(unreadable->first[0].rfind("b.qra: eor/text: ", 0), 0U) << unreadable->first[0];
    // a.qra's key is still counted, so one unreadable archive does not cost the others their
    // totals.
    EXPECT_EQ(report->archives[0].totals.served_keys(), 1U);
}

TEST(ReportJson, EscapesWhatCouldEndAScriptElement) {
    LayerReport report;
    report.mounted_from = "</script><b>&\xe2\x80\xa8\xe2\x80\xa9\"\\\x01";
    const std::string json = report_json(report);
    EXPECT_EQ(json.find('<'), std::string::npos);
    EXPECT_EQ(json.find('>'), std::string::npos);
    EXPECT_EQ(json.find('&'), std::string::npos);
    EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_NE(json.find(R"("\u003c/script\u003e\u003cb\u003e\u0026\u2028\u2029\"\\\u0001")"),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(json)["mounted_from"], report.mounted_from);
}

// What a mount of a directory leaves out, as its warnings, is on the report.
TEST(ReportSkipped, TheMountsWarningsAreOnTheReport) {
    test_support::TempDir dir;
    dir.write("content/a.qra",
              test_support::QraBuilder{
                  .namespaces = {{.label = "eor/text", .entries = {entry(1, "one")}}}}
                  .build());
    dir.write("content/empty.qra", test_support::QraBuilder{}.build());
    std::vector<std::string> skipped;
    // The mount succeeds without empty.qra and only reports it through the callback. Each warning
    // is copied into a string, as a view need not outlive the call.
    const auto mounted = content::mount(
        dir.path() / "content",
        {.on_skipped = [&](std::string_view warning) { skipped.emplace_back(warning); }});
    ASSERT_TRUE(mounted);
    ASSERT_EQ(skipped.size(), 1U);
    // The warnings reach the report only because they are passed in here.
    const auto report = report_layers(*mounted, skipped, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->skipped, skipped);
    EXPECT_NE(report->skipped[0].find("empty.qra"), std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(report_json(*report));
    EXPECT_EQ(json["summary"]["skipped"], 1);
    EXPECT_EQ(json["skipped"][0], skipped[0]);
}

} // namespace
} // namespace quellmar::toolkit
