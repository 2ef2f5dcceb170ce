// SPDX-License-Identifier: MIT
// Runs the real qra binary's comparisons, diff and conflicts, on payloads that cannot be
// read: the run ends with status 1 and the reader's error in its failure report, whatever
// the log level, and a damaged copy is never called a difference.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

const fs::path kQra = QRA_PATH;

// An entry whose stored payload is no zstd frame.
QraTestEntry damaged(std::uint32_t id) {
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
    dir.write("twice/a.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {damaged(3)}}}}.build());
    dir.write("twice/b.qra", QraBuilder{.namespaces = {{.label = "eor/cell",
                                                        .entries = {{.file_id = 3,
                                                                     .data = bytes_of("whatever"),
                                                                     .compressed = true}}}}}
                                 .build());
}

struct CompareCase {
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the fixture directory
    const char* log;               // QRA_LOG, or null for none
    std::string out;
    std::string err;
    int status = 0;
};

class QraCompare : public testing::TestWithParam<CompareCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        write_content(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string in_dir(std::string_view text) {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_->path().string()}});
    }

    static test_support::TempDir* dir_;
};

test_support::TempDir* QraCompare::dir_ = nullptr;

TEST_P(QraCompare, PrintsExactlyThis) {
    ProcessOptions options = test_support::child_options();
    if (GetParam().log != nullptr)
        options.env["QRA_LOG"] = GetParam().log;
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args)
        arg = in_dir(arg);
    const auto result = run_process(kQra, args, options);
    EXPECT_EQ(result.out, in_dir(GetParam().out));
    EXPECT_EQ(result.err, in_dir(GetParam().err));
    EXPECT_EQ(result.exit_status, GetParam().status);
}

const std::string kDiffReport =
    "Error: failed to read eor/cell:0x00000003 from {dir}/damaged/a.qra, so its data was not "
    "compared\n\nCaused by:\n    Failed to recover compressed file 00000003\n";
const std::string kDiffRows =
    "CHANGE      KEY                  OLD    NEW    WHAT\n"
    "unreadable  eor/cell:0x00000003  a.qra  a.qra  data not compared: Failed to recover "
    "compressed file 00000003\n"
    "0 added, 0 removed, 0 changed, 0 served by another archive, 1 not compared; 0 unchanged\n";
const std::string kConflictsReport =
    "Error: failed to read eor/cell:0x00000003 from {dir}/twice/a.qra, so its copies were not "
    "all compared\n\nCaused by:\n    Failed to recover compressed file 00000003\n";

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
            R"({"schema":1,"type":"difference","change":"unreadable","namespace":"eor/cell",)"
            R"("id":3,"id_hex":"0x00000003","old":{"archive":"{dir}/damaged/a.qra",)"
            R"("index_position":0,"size":8,"stored_size":8,"compressed":true,"fallback":false},)"
            R"("new":{"archive":"{dir}/damaged/a.qra","index_position":0,"size":8,)"
            R"("stored_size":8,"compressed":true,"fallback":false},"size_changed":false,)"
            R"("flags_changed":false,"data_changed":false,"archive_changed":false,)"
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

} // namespace
} // namespace quellmar::tools
