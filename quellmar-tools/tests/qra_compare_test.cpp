// SPDX-License-Identifier: MIT
// Runs the real qra binary's comparisons, diff and conflicts, on payloads that cannot be
// read: the run ends with status 1 and the reader's error in its failure report, whatever
// the log level, and a damaged copy is never called a difference. And on copies that differ
// in one field of their index entries each: every field that the writers carry is compared and
// named.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

// Runs qra's diff and conflicts over small generated archives and compares the output and exit
// status exactly. One parameter type, CompareCase, serves two suites: QraCompare works on damaged
// payloads, and QraCompareFields derives from it to work on copies that differ by field. Each
// suite writes its directory once before its tests and shares it through a static pointer, which
// in_dir needs in order to expand "{dir}". The tests at the end parse the JSON rows instead, in
// directories of their own.
const fs::path kQra = QRA_PATH;

// An entry whose stored payload is no zstd frame.
QraTestEntry damaged(std::uint32_t id) {
    // The flag says compressed, so reading the entry means decompressing bytes that are no frame.
    // Both "whatever" and "garbage!" are 8 bytes long, which is why the JSON rows expect size and
    // stored_size to be 8.
    return {.file_id = id,
            .data = bytes_of("whatever"),
            .compressed = true,
            .payload = bytes_of("garbage!")};
}

// damaged/a.qra: eor/cell:3, damaged. twice/a.qra: the same, winning over an intact copy of
// the same size in twice/b.qra.
void write_content(const test_support::TempDir& dir) {
    dir.write("damaged/a.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {damaged(3)}}}}.build());
    // The damaged copy has to be the winner: the conflicts cases expect a.qra under WINNER and the
    // report to name twice/a.qra as the archive that could not be read.
    dir.write("twice/a.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {damaged(3)}}}}.build());
    dir.write("twice/b.qra", QraBuilder{.namespaces = {{.label = "eor/cell",
                                                        .entries = {{.file_id = 3,
                                                                     .data = bytes_of("whatever"),
                                                                     .compressed = true}}}}}
                                 .build());
}

// One command line and all it must produce. Texts may hold "{dir}" in out and err as well as in
// args, since the messages and JSON rows name full paths.
struct CompareCase {
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the fixture directory
    const char* log;               // QRA_LOG, or null for none
    std::string out;
    std::string err;
    // The cases use three values: 0 for a completed run, 1 when a payload could not be read, and 3
    // when differences were found and the command reports them through its status.
    int status = 0;
};

class QraCompare : public testing::TestWithParam<CompareCase> {
protected:
    // Runs once for the suite, not once per test. Sharing the directory works because the commands
    // run here read the archives and write nothing into it.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        write_content(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        // The derived suite stores its own directory in this same pointer. GoogleTest runs one
        // suite to its end before the next, so the two do not overlap.
        dir_ = nullptr;
    }

    // Valid only between the suite's set-up and tear-down, as it dereferences dir_. That is why
    // the case tables keep the placeholder and the test bodies expand it: the tables are built
    // before any directory exists.
    static std::string in_dir(std::string_view text) {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_->path().string()}});
    }

    static test_support::TempDir* dir_;
};

test_support::TempDir* QraCompare::dir_ = nullptr;

TEST_P(QraCompare, PrintsExactlyThis) {
    ProcessOptions options = test_support::child_options();
    // With a null log the variable is not set here, which leaves qra at its default level. An
    // empty string would be a different case, since the variable would then exist.
    if (GetParam().log != nullptr)
        options.env["QRA_LOG"] = GetParam().log;
    // A copy, because GetParam returns a const reference and the placeholders are replaced in
    // place.
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args)
        arg = in_dir(arg);
    const auto result = run_process(kQra, args, options);
    EXPECT_EQ(result.out, in_dir(GetParam().out));
    EXPECT_EQ(result.err, in_dir(GetParam().err));
    EXPECT_EQ(result.exit_status, GetParam().status);
}

// Goes to standard error, while the rows below go to standard output. A failed comparison has to
// show in both, so a caller who keeps only one of the streams still learns of it.
const std::string kDiffReport =
    "Error: failed to read eor/cell:0x00000003 from {dir}/damaged/a.qra, so its data was not "
    "compared\n\nCaused by:\n    Failed to recover compressed file 00000003\n";
// The key counts under "not compared" and under neither changed nor unchanged, as no verdict on
// its data was reached.
const std::string kDiffRows =
    "CHANGE      KEY                  OLD    NEW    WHAT\n"
    "unreadable  eor/cell:0x00000003  a.qra  a.qra  data not compared: Failed to recover "
    "compressed file 00000003\n"
    "0 added, 0 removed, 0 changed, 0 served by another archive, 1 not compared; 0 unchanged\n";
const std::string kConflictsReport =
    "Error: failed to read eor/cell:0x00000003 from {dir}/twice/a.qra, so its copies were not "
    "all compared\n\nCaused by:\n    Failed to recover compressed file 00000003\n";

// The diff cases compare a directory with itself, so any reported change would be false. In the
// JSON row data_changed is null, not false, because the answer is unknown. The conflicts case with
// --fail-on differing does without --content and still expects the payloads to be read; its status
// is 1 for the unreadable copy, not the 3 that a difference gives.
INSTANTIATE_TEST_SUITE_P(
    DamagedPayloads, QraCompare,
    testing::Values(
        CompareCase{"diff_same_directory_silent",
                    {"diff", "--content", "{dir}/damaged", "{dir}/damaged"},
                    "off",
                    kDiffRows,
                    kDiffReport,
                    1},
        CompareCase{"diff_same_directory_default_log",
                    {"diff", "--content", "{dir}/damaged", "{dir}/damaged"},
                    nullptr,
                    kDiffRows,
                    kDiffReport,
                    1},
        CompareCase{
            "diff_json",
            {"diff", "--content", "--json", "{dir}/damaged", "{dir}/damaged"},
            "off",
            R"({"schema":1,"type":"difference","change":"unreadable",)"
            R"("key":"eor/cell:0x00000003","namespace":"eor/cell",)"
            R"("id":3,"id_hex":"0x00000003","old":{"archive":"{dir}/damaged/a.qra",)"
            R"("archive_name":"a.qra","archive_path":"{dir}/damaged/a.qra","position":1,)"
            R"("index_position":0,"size":8,"stored_size":8,"compressed":true,"fallback":false},)"
            R"("new":{"archive":"{dir}/damaged/a.qra","archive_name":"a.qra",)"
            R"("archive_path":"{dir}/damaged/a.qra","position":1,"index_position":0,"size":8,)"
            R"("stored_size":8,"compressed":true,"fallback":false},"size_changed":false,)"
            R"("flags_changed":false,"data_changed":null,"archive_changed":false,)"
            R"("read_error":"Failed to recover compressed file 00000003"})"
            "\n"
            R"({"schema":1,"type":"summary","added":0,"removed":0,"changed":0,"moved":0,)"
            R"("unreadable":1,"unchanged":0,"content_compared":true})"
            "\n",
            kDiffReport,
            1},
        // Without --content no payload is read, so nothing is damaged as far as diff knows.
        CompareCase{"diff_without_content",
                    {"diff", "{dir}/damaged", "{dir}/damaged"},
                    "off",
                    "CHANGE      KEY                  OLD    NEW    WHAT\n"
                    "0 added, 0 removed, 0 changed, 0 served by another archive, 0 not "
                    "compared; 1 unchanged\n",
                    "",
                    0},
        CompareCase{"conflicts_silent",
                    {"conflicts", "--content", "{dir}/twice"},
                    "off",
                    "KEY                  WINNER  HIDDEN  STATE                  CONTENT\n"
                    "eor/cell:0x00000003  a.qra   b.qra   shadowed               unreadable\n"
                    "1 key held by more than one archive, 1 hidden copy; 0 identical copies (0 "
                    "stored bytes shipped for nothing), 0 differing, 1 unreadable\n",
                    kConflictsReport,
                    1},
        CompareCase{"conflicts_fail_on_differing",
                    {"conflicts", "--fail-on", "differing", "{dir}/twice"},
                    "off",
                    "KEY                  WINNER  HIDDEN  STATE                  CONTENT\n"
                    "eor/cell:0x00000003  a.qra   b.qra   shadowed               unreadable\n"
                    "1 key held by more than one archive, 1 hidden copy; 0 identical copies (0 "
                    "stored bytes shipped for nothing), 0 differing, 1 unreadable\n",
                    kConflictsReport,
                    1}),
    test_support::CaseName());

// fields/old/a.qra and fields/new/a.qra hold the same data; one field of an entry differs per
// key. fields/both/ holds the two as a.qra (the winner) and b.qra.
//   eor/cell:1  type_id 0 -> 7
//   eor/cell:2  storage_id 0 -> 2
//   eor/cell:3  flags 0x01 -> 0x03: a bit that has no letter
//   eor/cell:4  compressed, then stored as it is
//   eor/cell:5  the same
//   eor/cell:6  "six" -> "sixty", type_id 0 -> 1
void write_fields(const test_support::TempDir& dir) {
    // Both versions grow from the same base list, so whatever differs between them is set in the
    // branch below and nowhere else.
    const auto archive = [](bool after) {
        const auto cell = [](std::uint32_t id, std::string_view data) {
            return QraTestEntry{.file_id = id, .data = bytes_of(data), .compressed = true};
        };
        // Ids start at 1 and indexes at 0: entries[0] is eor/cell:1, and entries[4], which the
        // branch leaves alone, is eor/cell:5.
        std::vector<QraTestEntry> entries{cell(1, "one"),  cell(2, "two"),  cell(3, "three"),
                                          cell(4, "four"), cell(5, "five"), cell(6, "six")};
        if (after) {
            entries[0].type_id = 7;
            entries[1].storage_id = 2;
            // Keeps the compressed bit, 0x01, and adds 0x02. Shown as letters both sides would
            // read "c-", so the expected row gives the numbers instead.
            entries[2].flags = std::uint8_t{0x03};
            // The data stays "four" and only its storage changes. diff reports this as a change of
            // flags, c- -> --, while conflicts calls the copies identical.
            entries[3].compressed = false;
            // The length goes from 3 to 5, so diff can see this change from the index alone,
            // without --content.
            entries[5].data = bytes_of("sixty");
            entries[5].type_id = 1;
        }
        return QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}}
            .build();
    };
    dir.write("fields/old/a.qra", archive(false));
    // The same file name as on the old side, so the archive's name adds no difference of its own
    // and the summaries expect 0 served by another archive.
    dir.write("fields/new/a.qra", archive(true));
    dir.write("fields/both/a.qra", archive(false));
    // The changed version takes the name that loses, so it becomes the hidden copy that conflicts
    // compares with the winner.
    dir.write("fields/both/b.qra", archive(true));
}

// Declares its own SetUpTestSuite, which hides the base's, and inherits dir_, in_dir and
// TearDownTestSuite. The suite so gets other content with the same clean-up.
class QraCompareFields : public QraCompare {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        write_fields(*dir_);
    }
};

// A TEST_P belongs to one fixture class, so the derived suite needs a body of its own; the one for
// QraCompare does not run for these cases.
TEST_P(QraCompareFields, PrintsExactlyThis) {
    ProcessOptions options = test_support::child_options();
    options.env["QRA_LOG"] = "off";
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args)
        arg = in_dir(arg);
    const auto result = run_process(kQra, args, options);
    EXPECT_EQ(result.out, in_dir(GetParam().out));
    EXPECT_EQ(result.err, in_dir(GetParam().err));
    EXPECT_EQ(result.exit_status, GetParam().status);
}

// What conflicts --content says of fields/both, with --fail-on differing too.
const std::string kFieldConflicts =
    "KEY                  WINNER  HIDDEN  STATE                  CONTENT\n"
    "eor/cell:0x00000001  a.qra   b.qra   shadowed               differs: type_id\n"
    "eor/cell:0x00000002  a.qra   b.qra   shadowed               differs: storage_id\n"
    "eor/cell:0x00000003  a.qra   b.qra   shadowed               differs: flags\n"
    "eor/cell:0x00000004  a.qra   b.qra   shadowed               identical\n"
    "eor/cell:0x00000005  a.qra   b.qra   shadowed               identical\n"
    "eor/cell:0x00000006  a.qra   b.qra   shadowed               differs: data, type_id\n"
    "6 keys held by more than one archive, 6 hidden copies; 2 identical copies (17 stored bytes "
    "shipped for nothing), 4 differing, 0 unreadable\n";

// Differences alone make diff end with 3, but conflicts does so only when --fail-on differing is
// given; otherwise the same rows end with 0. The 17 stored bytes shipped for nothing belong to the
// two identical hidden copies: "four", stored as it is, takes 4, which leaves 13 for the
// compressed "five". Without --content the diff rows stay the same, because each change made to
// the entries shows in the index.
INSTANTIATE_TEST_SUITE_P(
    EveryField, QraCompareFields,
    testing::Values(
        CompareCase{"diff",
                    {"diff", "--content", "{dir}/fields/old", "{dir}/fields/new"},
                    "off",
                    "CHANGE      KEY                  OLD    NEW    WHAT\n"
                    "changed     eor/cell:0x00000001  a.qra  a.qra  type_id 0 -> 7\n"
                    "changed     eor/cell:0x00000002  a.qra  a.qra  storage_id 0 -> 2\n"
                    "changed     eor/cell:0x00000003  a.qra  a.qra  flags 0x01 -> 0x03\n"
                    "changed     eor/cell:0x00000004  a.qra  a.qra  flags c- -> --\n"
                    "changed     eor/cell:0x00000006  a.qra  a.qra  size 3 -> 5, type_id 0 -> 1\n"
                    "0 added, 0 removed, 5 changed, 0 served by another archive, 0 not "
                    "compared; 1 unchanged\n",
                    "",
                    3},
        // Without the data compared, the fields still are.
        CompareCase{"diff_without_content",
                    {"diff", "{dir}/fields/old", "{dir}/fields/new"},
                    "off",
                    "CHANGE      KEY                  OLD    NEW    WHAT\n"
                    "changed     eor/cell:0x00000001  a.qra  a.qra  type_id 0 -> 7\n"
                    "changed     eor/cell:0x00000002  a.qra  a.qra  storage_id 0 -> 2\n"
                    "changed     eor/cell:0x00000003  a.qra  a.qra  flags 0x01 -> 0x03\n"
                    "changed     eor/cell:0x00000004  a.qra  a.qra  flags c- -> --\n"
                    "changed     eor/cell:0x00000006  a.qra  a.qra  size 3 -> 5, type_id 0 -> 1\n"
                    "0 added, 0 removed, 5 changed, 0 served by another archive, 0 not "
                    "compared; 1 unchanged\n",
                    "",
                    3},
        CompareCase{"conflicts",
                    {"conflicts", "--content", "{dir}/fields/both"},
                    "off",
                    kFieldConflicts,
                    "",
                    0},
        CompareCase{"conflicts_fail_on_differing",
                    {"conflicts", "--fail-on", "differing", "{dir}/fields/both"},
                    "off",
                    kFieldConflicts,
                    "",
                    3}),
    test_support::CaseName());

// The JSON rows, parsed, by id.
std::map<int, json> json_rows(const std::vector<std::string>& args) {
    ProcessOptions options = test_support::child_options();
    options.env["QRA_LOG"] = "off";
    const auto result = run_process(kQra, args, options);
    // EXPECT and not ASSERT: a fatal assertion returns from the function without a value, which
    // does not compile where a map has to be returned.
    EXPECT_EQ(result.err, "");
    std::map<int, json> rows;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // A line that is not valid JSON throws here, which GoogleTest reports as a failure of the
        // calling test.
        json row = json::parse(line);
        // The summary object has no id and is passed over, so the size of the map is the number of
        // keys listed.
        if (!row.contains("id"))
            continue;
        // Read before the row is moved into the map, as the moved-from object no longer holds it.
        const int id = row["id"].get<int>();
        rows[id] = std::move(row);
    }
    return rows;
}

// A diff row names, as {"old", "new"}, each changed field that its copies do not show, and
// only a row where one changed has "changed_fields".
TEST(QraCompareFieldsJson, ADiffRowNamesTheFieldsThatChanged) {
    const test_support::TempDir dir;
    write_fields(dir);
    const std::map<int, json> rows =
        json_rows({"diff", "--content", "--json", (dir.path() / "fields/old").string(),
                   (dir.path() / "fields/new").string()});
    // Gives null both for a missing row and for a row without the field, so a null result alone
    // does not prove that the row exists. The count of rows and the flag checks cover that.
    const auto changed_fields = [&](int id) {
        return rows.contains(id) ? rows.at(id).value("changed_fields", json()) : json();
    };
    // False for a missing row, so an expected flag also proves that the row is there.
    const auto flag = [&](int id, const char* name) {
        return rows.contains(id) && rows.at(id).value(name, false);
    };
    // Six keys but five rows: eor/cell:5 is the same on both sides, and diff prints no row for it.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(changed_fields(1), json::parse(R"({"type_id":{"old":0,"new":7}})"));
    EXPECT_EQ(changed_fields(2), json::parse(R"({"storage_id":{"old":0,"new":2}})"));
    // Numbers as stored, 1 and 3: the added bit appears in neither copy's own fields, so the row
    // has to name it.
    EXPECT_EQ(changed_fields(3), json::parse(R"({"flags":{"old":1,"new":3}})"));
    EXPECT_TRUE(flag(3, "flags_changed"));
    // Here the flags changed too, but through the compressed bit, which both copies already show.
    // So flags_changed is true and changed_fields is absent.
    EXPECT_EQ(changed_fields(4), json());
    EXPECT_TRUE(flag(4, "flags_changed"));
    // The change of size is left out of changed_fields, since the copies show their sizes;
    // size_changed reports it.
    EXPECT_EQ(changed_fields(6), json::parse(R"({"type_id":{"old":0,"new":1}})"));
    EXPECT_TRUE(flag(6, "size_changed"));
    for (const auto& [id, row] : rows)
        EXPECT_EQ(row.value("change", ""), "changed") << id;
}

// A hidden copy that differs names what, once a field other than the data differs.
TEST(QraCompareFieldsJson, AConflictCopyNamesTheFieldsThatDiffer) {
    const test_support::TempDir dir;
    write_fields(dir);
    const std::map<int, json> rows =
        json_rows({"conflicts", "--content", "--json", (dir.path() / "fields/both").string()});
    // Six rows, one more than diff gives: a key held twice is listed even when its copies are
    // identical.
    ASSERT_EQ(rows.size(), 6u);
    // By id, the verdict on the hidden copy and the fields it must name. A null stands for an
    // absent list, so an identical copy with an empty list would fail.
    const std::map<int, std::pair<std::string, json>> expected{
        {1, {"differs", json::parse(R"(["type_id"])")}},
        {2, {"differs", json::parse(R"(["storage_id"])")}},
        {3, {"differs", json::parse(R"(["flags"])")}},
        {4, {"identical", nullptr}},
        {5, {"identical", nullptr}},
        {6, {"differs", json::parse(R"(["data","type_id"])")}}};
    for (const auto& [id, want] : expected) {
        SCOPED_TRACE(id);
        // A missing id makes at() throw and so fails the test, where operator[] on a const map
        // would not compile.
        const json& copies = rows.at(id).at("copies");
        // Fatal, because reading copies[1] from a shorter const array is undefined behaviour.
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_EQ(copies[1].value("content", ""), want.first);
        EXPECT_EQ(copies[1].value("differing_fields", json()), want.second);
        // The winner comes first and is what the others are measured against, so the list of
        // differences belongs to the hidden copy alone.
        EXPECT_FALSE(copies[0].contains("differing_fields"));
    }
}

} // namespace
} // namespace quellmar::tools
