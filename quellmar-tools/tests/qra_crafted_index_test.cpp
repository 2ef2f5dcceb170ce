// SPDX-License-Identifier: MIT
// Archives whose span claims far more entries than it holds: the index past the few written is
// a hole that reads as zeros, so that every entry there is a copy of the key 0. The listings
// name each archive's first copies and the one its lookup returns, say how many more there
// are, and take no more memory for ten million copies than for a few.

#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::run_process;

const fs::path kQra = QRA_PATH;

// An archive whose one span, of eor/cell, claims `claimed` entries: first `ids`, then zeros.
void write_claiming(test_support::TempDir& dir, const std::string& name,
                    const std::vector<std::uint32_t>& ids, std::uint32_t claimed) {
    QraBuilder builder{.namespaces = {{.label = "eor/cell", .entry_count = claimed}},
                       .header = {.entry_count = claimed}};
    for (const std::uint32_t id : ids)
        builder.namespaces[0].entries.push_back({.file_id = id});
    const test_support::QraImage image = builder.image();
    const fs::path path = dir.write(name, image.bytes);
    fs::resize_file(path, image.entry_offset(claimed)); // a hole: costs nothing on disk
}

class QraCraftedIndex : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        // 10,000 copies of 0: the lookup returns the one at 4,999, past the first 4,096.
        write_claiming(*dir_, "many/a.qra", {}, 10'000);
        write_claiming(*dir_, "pair/a.qra", {}, 10'000);
        write_claiming(*dir_, "pair/b.qra", {}, 10'000);
        // Ten million, in order and out of order (5, 2, 0, 0, ...).
        write_claiming(*dir_, "zeros/a.qra", {}, 10'000'000);
        write_claiming(*dir_, "disordered/a.qra", {5, 2, 0}, 10'000'000);
        write_claiming(*dir_, "pair_of_millions/a.qra", {}, 10'000'000);
        write_claiming(*dir_, "pair_of_millions/b.qra", {}, 10'000'000);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static ProcessOptions options() {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        options.unprivileged = true;
        return options;
    }

    static ProcessResult qra(std::vector<std::string> args,
                             ProcessOptions run_options = options()) {
        for (auto& arg : args)
            arg = test_support::with_placeholders(arg, {{"{dir}", dir_->path().string()}});
        return run_process(kQra, args, run_options);
    }

    static std::string row(std::string_view state) {
        return fmt::format("eor/cell   0x00000000           0           0  --     {:<21}  a.qra\n",
                           state);
    }

    static test_support::TempDir* dir_;
};

test_support::TempDir* QraCraftedIndex::dir_ = nullptr;

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST_F(QraCraftedIndex, LsAllShowsTheFirstCopiesTheServedOneAndHowManyMoreThereAre) {
    std::string expected = "NAMESPACE  ID                SIZE      STORED  FLAGS  STATE           "
                           "       ARCHIVE\n";
    for (int i = 0; i < 4096; ++i)
        expected += row("unreachable duplicate");
    expected += row("wins");
    expected += "eor/cell   0x00000000  5903 more copies in a.qra, not listed\n";
    const ProcessResult all = qra({"ls", "--all", "{dir}/many"});
    EXPECT_EQ(all.out, expected);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.exit_status, 0);

    // Without --all, only the copy served, as for any key.
    const ProcessResult served = qra({"ls", "{dir}/many"});
    EXPECT_EQ(served.out, "NAMESPACE  ID                SIZE      STORED  FLAGS  ARCHIVE\n" +
                              std::string("eor/cell   0x00000000           0           0  --     "
                                          "a.qra\n"));
    EXPECT_EQ(served.exit_status, 0);
}

TEST_F(QraCraftedIndex, LsAllJsonCountsEveryCopyAndNamesTheOnesLeftOut) {
    const ProcessResult result = qra({"ls", "--all", "--json", "{dir}/many"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::vector<nlohmann::json> rows = json_lines(result.out);
    ASSERT_EQ(rows.size(), 4097u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]["copies"], 10'000);
        EXPECT_EQ(rows[i]["index_position"], i < 4096 ? i : 4999);
        EXPECT_EQ(rows[i].contains("more_copies_not_listed"), i == 4096);
    }
    EXPECT_EQ(rows.back()["state"], "wins");
    EXPECT_EQ(rows.back()["more_copies_not_listed"], 5903);
}

TEST_F(QraCraftedIndex, ConflictsCountTheCopiesLeftOutAsNotCompared) {
    const ProcessResult text =
        qra({"conflicts", "--content", "--fail-on", "differing", "{dir}/pair"});
    std::vector<std::string> lines;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The header, a's 4,096 hidden copies and the row of those left out, b's 4,097 and its row,
    // the summary.
    ASSERT_EQ(lines.size(), 1u + 4097 + 4098 + 1);
    EXPECT_EQ(lines[4097], "eor/cell:0x00000000  a.qra   5903 more copies in a.qra, not listed");
    EXPECT_EQ(lines[4097 + 4098],
              "eor/cell:0x00000000  a.qra   5903 more copies in b.qra, not listed");
    EXPECT_EQ(lines.back(), "1 key held by more than one archive, 19999 hidden copies; 8193 "
                            "identical copies (0 stored bytes shipped for nothing), 0 differing, "
                            "0 unreadable, 11806 left out of the listing and not compared");
    // Copies not compared may differ: the run cannot call the content clean.
    EXPECT_EQ(text.exit_status, 3);

    const ProcessResult json = qra({"conflicts", "--content", "--json", "{dir}/pair"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const std::vector<nlohmann::json> objects = json_lines(json.out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["copies"].size(), 4097u + 4097u);
    EXPECT_EQ(objects[1]["hidden_copies"], 19999);
    EXPECT_EQ(objects[1]["identical"], 8193);
    EXPECT_EQ(objects[1]["not_compared"], 11806);
}

// Ten million copies of one key, in a span in order and in one out of order, under a limit on
// the address space far below what listing them all would take: each verb that goes through
// the merged listing gives its whole answer.
struct CraftedRun {
    const char* name;
    std::vector<std::string> args;
    std::string out; // expected, or a part of it after "..."
};

void PrintTo(const CraftedRun& c, std::ostream* out) {
    *out << c.name;
}

class QraCraftedIndexAddressSpaceLimit : public QraCraftedIndex,
                                         public testing::WithParamInterface<CraftedRun> {};

TEST_P(QraCraftedIndexAddressSpaceLimit, GivesTheWholeAnswer) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    const test_support::TempDir out;
    ProcessOptions limited = options();
    limited.unprivileged = false; // it writes into a folder of its own
    limited.address_space_limit = std::size_t{64} << 20;
    // A patch lies in OLD's directory: OLD is the disordered archive, linked into a folder of
    // the run's own.
    fs::create_directory(out.path() / "old");
    fs::create_hard_link(dir_->path() / "disordered/a.qra", out.path() / "old/a.qra");
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
        arg = test_support::with_placeholders(arg, {{"{out}", out.path().string()}});
    const ProcessResult result = qra(args, limited);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, testing::HasSubstr(GetParam().out));
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, QraCraftedIndexAddressSpaceLimit,
    testing::Values(
        CraftedRun{"ls",
                   {"ls", "{dir}/zeros"},
                   "eor/cell   0x00000000           0           0  --     a.qra\n"},
        CraftedRun{"ls_all",
                   {"ls", "--all", "{dir}/zeros"},
                   "eor/cell   0x00000000  9995903 more copies in a.qra, not listed\n"},
        CraftedRun{"ls_all_json_out_of_order",
                   {"ls", "--all", "--json", "{dir}/disordered"},
                   R"("state":"wins","more_copies_not_listed":9995901,"copies":9999998,)"},
        CraftedRun{"ls_out_of_order",
                   {"ls", "{dir}/disordered"},
                   "eor/cell   0x00000000           0           0  --     a.qra\n"},
        CraftedRun{"conflicts",
                   {"conflicts", "--content", "{dir}/pair_of_millions"},
                   "1 key held by more than one archive, 19999999 hidden copies; 8193 identical "
                   "copies (0 stored bytes shipped for nothing), 0 differing, 0 unreadable, "
                   "19991806 left out of the listing and not compared\n"},
        CraftedRun{"diff", {"diff", "--content", "{dir}/zeros", "{dir}/disordered"}, ""},
        CraftedRun{"extract", {"extract", "--json", "{dir}/disordered", "{out}/x"}, "\"files\":1"},
        CraftedRun{"repack", {"repack", "{dir}/zeros", "-o", "{out}/r.qra"}, ""},
        CraftedRun{
            "patch", {"diff", "{out}/old", "{dir}/zeros", "--patch", "{out}/old/0.qra"}, ""}),
    [](const testing::TestParamInfo<CraftedRun>& param) { return std::string(param.param.name); });

} // namespace
} // namespace quellmar::tools
