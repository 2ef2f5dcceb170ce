// SPDX-License-Identifier: MIT
// Runs the real qra binary on a span whose ids are out of order: ls, which and cat agree on
// every key, as the client's lookup resolves it; and ls fails as cat does for an archive name
// that nothing mounted has.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/run_case.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

// The path is fixed at compile time by the QRA_PATH macro. Each run starts that program as a child
// process, so the tests judge it by its output, error text and exit status alone.
const fs::path kQra = QRA_PATH;

// Sets only the id and the data. The listings below then expect SIZE and STORED to be equal, both
// the length of the text: 5 and 5 for "three".
QraTestEntry entry(std::uint32_t id, std::string_view data) {
    return {.file_id = id, .data = bytes_of(data)};
}

// content/a.qra holds eor/cell in the stored order 5, 3, 9: the lookup's bisection of 0..2
// meets 3 first, so it finds 3 and 9 and never 5.
class QraListingOrder : public testing::Test {
protected:
    // GoogleTest calls this once for each suite, and the parameterized class below is a suite of
    // its own, so each of the two builds its own directory.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        // The order of the entries is the point of the test, so they must not be sorted. A search
        // for 5 starts at position 1, meets 3, goes right to 9 at position 2 and ends there, never
        // looking at position 0 where 5 lies.
        dir_->write("content/a.qra",
                    QraBuilder{.namespaces = {{.label = "eor/cell",
                                               .entries = {entry(5, "five"), entry(3, "three"),
                                                           entry(9, "nine")}}}}
                        .build());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // No logging variables unless a test sets them; the sanitizers' settings kept.
    static ProcessOptions options() {
        ProcessOptions options = test_support::child_options();
        // Outputs are compared in full, so one stray log line among them would fail a case.
        options.env["QRA_LOG"] = "off";
        return options;
    }

    // Needs the directory that the suite's set-up makes, so it can run only inside a test. The
    // case table is built before that, which is why its texts carry the placeholder instead of a
    // path.
    static std::string in_dir(std::string_view text) {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_->path().string()}});
    }

    // Takes the arguments by value: filling in the placeholders changes this copy and leaves the
    // caller's case as it was.
    static ProcessResult qra(std::vector<std::string> args) {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kQra, args, options());
    }

    // Shared by every test of a suite, so tests should only read what lies in it.
    static test_support::TempDir* dir_;
};

test_support::TempDir* QraListingOrder::dir_ = nullptr;

using test_support::RunCase;

class QraListingOrderRuns : public QraListingOrder, public testing::WithParamInterface<RunCase> {};

TEST_P(QraListingOrderRuns, PrintsExactlyThis) {
    // The arguments are filled in by qra, while in_dir is handed over for the expected texts, some
    // of which name the directory too.
    test_support::expect_run(qra(GetParam().args), GetParam(), in_dir);
}

// Each case gives its name, arguments, expected output, expected error text and exit status.
// Status 3 goes with a key that is not served, 1 with an archive name that is not mounted.
INSTANTIATE_TEST_SUITE_P(
    Verbs, QraListingOrderRuns,
    testing::Values(
        RunCase{"ls_lists_what_the_lookup_finds",
                {"ls", "{dir}/content"},
                "NAMESPACE  ID                SIZE      STORED  FLAGS  ARCHIVE\n"
                "eor/cell   0x00000003           5           5  --     a.qra\n"
                "eor/cell   0x00000009           4           4  --     a.qra\n",
                "",
                0},
        RunCase{"ls_all_shows_the_entry_it_misses",
                {"ls", "{dir}/content", "--all"},
                "NAMESPACE  ID                SIZE      STORED  FLAGS  STATE                  "
                "ARCHIVE\n"
                "eor/cell   0x00000003           5           5  --     wins                   "
                "a.qra\n"
                "eor/cell   0x00000005           4           4  --     unreachable            "
                "a.qra\n"
                "eor/cell   0x00000009           4           4  --     wins                   "
                "a.qra\n",
                "",
                0},
        RunCase{"which_the_entry_out_of_place",
                {"which", "{dir}/content", "eor/cell:5"},
                "eor/cell:0x00000005  not served: no archive's lookup reaches a copy of it\n"
                "  POSITION  ARCHIVE  INDEX  SIZE  STORED  FLAGS  STATE        REASON\n"
                "  1         a.qra        0     4       4  --     unreachable  out of order in "
                "its span: the lookup of its id does not reach it\n",
                "",
                3},
        RunCase{"which_an_id_that_no_entry_has",
                {"which", "{dir}/content", "eor/cell:4"},
                "eor/cell:0x00000004  not served: no mounted archive holds it\n",
                "",
                3},
        RunCase{"cat_the_entry_out_of_place",
                {"cat", "{dir}/content", "eor/cell:5"},
                "",
                "Error: no archive mounted from {dir}/content serves eor/cell:0x00000005\n",
                3},
        RunCase{"cat_the_entry_after_a_higher_id",
                {"cat", "{dir}/content", "eor/cell:3"},
                "three",
                "",
                0},
        RunCase{"ls_archive_that_is_not_mounted",
                {"ls", "{dir}/content", "--archive", "b.qra"},
                "",
                "Error: no archive named b.qra is mounted from {dir}/content\n",
                1},
        RunCase{"ls_archive_one_of_which_is_not_mounted",
                {"ls", "{dir}/content", "--archive", "a.qra", "--archive", "nope.qra"},
                "",
                "Error: no archive named nope.qra is mounted from {dir}/content\n",
                1}),
    test_support::CaseName());

// For every id the span might hold: ls lists it exactly when which names a winner and cat
// serves it, and all three name the same copy; which shows every copy that ls --all shows,
// with the same state.
TEST_F(QraListingOrder, LsWhichAndCatAgreeOnEveryKey) {
    // The id alone is enough as a key because the archive has a single namespace.
    std::map<std::uint32_t, json> listed;
    std::istringstream rows(qra({"ls", "{dir}/content", "--json"}).out);
    // The JSON listing is read as one object per line.
    for (std::string line; std::getline(rows, line);) {
        const json row = json::parse(line);
        listed[row["id"].get<std::uint32_t>()] = row;
    }
    // Each id's copies as ls --all lists them: archive, index position, state.
    std::map<std::uint32_t, std::vector<json>> every_copy;
    std::istringstream all_rows(qra({"ls", "{dir}/content", "--all", "--json"}).out);
    for (std::string line; std::getline(all_rows, line);) {
        const json row = json::parse(line);
        // Three values in braces make a JSON array, so copies can later be compared whole, in
        // order.
        every_copy[row["id"].get<std::uint32_t>()].push_back(
            {row["archive"], row["index_position"], row["state"]});
    }
    // Makes sure that the unreachable entry really is among the rows compared below.
    EXPECT_EQ(every_copy[5].size(), 1u);
    // The range takes in the stored ids 3, 5 and 9 as well as absent ones below, between and above
    // them.
    for (std::uint32_t id = 0; id <= 10; ++id) {
        SCOPED_TRACE(fmt::format("eor/cell:{}", id));
        const std::string key = fmt::format("eor/cell:{}", id);
        const json which = json::parse(qra({"which", "{dir}/content", key, "--json"}).out);
        const ProcessResult cat = qra({"cat", "{dir}/content", key, "--json"});
        const bool served = which["served"].get<bool>();
        // Stops the test on a mismatch, since the lookups in listed further down would otherwise
        // insert an empty row for a missing id.
        ASSERT_EQ(listed.contains(id), served);
        std::vector<json> copies;
        for (const json& copy : which["copies"])
            copies.push_back({copy["archive"], copy["index_position"], copy["state"]});
        // For an id without rows, such as 4, the map yields an empty list, so which must show no
        // copies either.
        EXPECT_EQ(copies, every_copy[id]);
        ASSERT_EQ(cat.exit_status, served ? 0 : 3);
        // An id that is not served has no winner to compare, and cat's output is not parsed for
        // it.
        if (!served)
            continue;
        EXPECT_EQ(listed[id]["index_position"], which["winner"]["index_position"]);
        EXPECT_EQ(listed[id]["archive"], which["winner"]["archive"]);
        EXPECT_EQ(json::parse(cat.out)["archive"], which["winner"]["archive"]);
    }
    // Only 3 and 9 may be listed. The count also catches a row whose id lies beyond the range of
    // the loop.
    EXPECT_EQ(listed.size(), 2u);
}

} // namespace
} // namespace quellmar::tools
