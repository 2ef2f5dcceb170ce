// SPDX-License-Identifier: MIT
// posecat and qra on more archives than the process may keep open: under a hard limit far
// below the number of archives every run prints, writes and exits exactly as under a high
// limit, and an archive replaced between mounting and reading fails the run with its name.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::ChatPoseTableBuilder;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;
using test_support::run_process;

const fs::path kPosecat = POSECAT_PATH;
const fs::path kQra = QRA_PATH;

constexpr std::uint32_t kTableId = 0x0E000007;
constexpr int kArchives = 1000;
// Far below the number of archives, as in a container whose hard limit cannot be raised.
constexpr unsigned long kLowLimit = 256;

Bytes table_marked(int archive) {
    return ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}, {"bow", "Bow"}},
                                .poses = {{"Wave", "You wave.", fmt::format("copy {}", archive)},
                                          {"Bow", "You bow.", "{name} bows."}}}
        .build();
}

// Every archive holds the table, all but the last in mount order as a fallback copy, so that
// a lookup of it reads every archive; a few files are held by several archives, and every
// tenth archive has a second namespace, which mounts it first.
Bytes archive(int index, std::string_view variant = "") {
    QraTestNamespace portal{.label = "eor/portal"};
    portal.entries.push_back(QraTestEntry{.file_id = kTableId,
                                          .data = table_marked(index),
                                          .compressed = true,
                                          .fallback = index != kArchives - 1});
    portal.entries.push_back(
        QraTestEntry{.file_id = 0x0E000100u + static_cast<std::uint32_t>(index % 7),
                     .data = bytes_of(fmt::format("archive {}{}", index, variant)),
                     .compressed = index % 2 == 0});
    QraBuilder builder;
    if (index % 10 == 0)
        builder.namespaces.push_back(QraTestNamespace{
            .label = "eor/cell",
            .entries = {QraTestEntry{.file_id = 0x08000001, .data = bytes_of("cell")}}});
    builder.namespaces.push_back(std::move(portal));
    return builder.build();
}

// Long names make the log of a mount longer than a pipe holds (see ReplacedArchive).
std::string archive_name(int index) {
    return fmt::format("archive_with_a_name_long_enough_to_fill_a_pipe_{:04}.qra", index);
}

std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[fs::relative(entry.path(), dir).string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
    return files;
}

class OpenFileLimit : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        for (int i = 0; i < kArchives; ++i) {
            dir_->write("many/" + archive_name(i), archive(i));
            dir_->write("changed/" + archive_name(i), archive(i, i == 500 ? " changed" : ""));
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static ProcessOptions options(std::optional<unsigned long> open_files_limit = {}) {
        ProcessOptions options = test_support::child_options();
        options.open_files_limit = open_files_limit;
        options.time_limit_seconds = 120;
        return options;
    }

    // Replaces "{dir}" with the fixture directory and "{out}" with `out`.
    static std::vector<std::string> filled(std::vector<std::string> args, const fs::path& out) {
        for (auto& arg : args)
            arg = test_support::with_placeholders(
                std::move(arg), {{"{dir}", dir_->path().string()}, {"{out}", out.string()}});
        return args;
    }

    static test_support::TempDir* dir_;
};

test_support::TempDir* OpenFileLimit::dir_ = nullptr;

struct LimitRunCase {
    const char* name;
    bool qra; // else posecat
    std::vector<std::string> args;
    int status;
};

void PrintTo(const LimitRunCase& c, std::ostream* out) {
    *out << c.name;
}

class SameRunUnderALowLimit : public OpenFileLimit,
                              public testing::WithParamInterface<LimitRunCase> {};

TEST_P(SameRunUnderALowLimit, PrintsWritesAndExitsAsUnderAHighLimit) {
    const LimitRunCase& c = GetParam();
    const fs::path program = c.qra ? kQra : kPosecat;
    test_support::TempDir high_out;
    test_support::TempDir low_out;
    const ProcessResult high =
        run_process(program, filled(c.args, high_out.path() / "out"), options());
    const ProcessResult low =
        run_process(program, filled(c.args, low_out.path() / "out"), options(kLowLimit));
    ASSERT_EQ(high.exit_status, c.status) << high.err;
    // The texts name the files written, which differ between the two runs by their folder.
    auto same_folder = [&](std::string text) {
        for (auto at = text.find(low_out.path().string()); at != std::string::npos;
             at = text.find(low_out.path().string()))
            text.replace(at, low_out.path().string().size(), high_out.path().string());
        return text;
    };
    EXPECT_EQ(same_folder(low.out), high.out);
    EXPECT_EQ(same_folder(low.err), high.err);
    EXPECT_EQ(low.exit_status, high.exit_status);
    EXPECT_EQ(files_under(low_out.path()), files_under(high_out.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SameRunUnderALowLimit,
    testing::Values(
        LimitRunCase{"posecat_listing", false, {"{dir}/many"}, 0},
        LimitRunCase{"posecat_token", false, {"{dir}/many", "--token", "wave"}, 0},
        LimitRunCase{"qra_ls", true, {"ls", "{dir}/many"}, 0},
        LimitRunCase{"qra_which",
                     true,
                     {"which", "{dir}/many", "eor/portal:0x0E000007", "eor/portal:0x0E000103"},
                     0},
        LimitRunCase{"qra_cat", true, {"cat", "{dir}/many", "eor/portal:0x0E000102"}, 0},
        LimitRunCase{"qra_verify", true, {"verify", "{dir}/many"}, 0},
        LimitRunCase{"qra_conflicts", true, {"conflicts", "{dir}/many"}, 0},
        LimitRunCase{"qra_diff", true, {"diff", "{dir}/many", "{dir}/changed"}, 0},
        LimitRunCase{"qra_extract", true, {"extract", "{dir}/many", "{out}"}, 0},
        LimitRunCase{"qra_repack", true, {"repack", "{dir}/many", "-o", "{out}.qra"}, 0},
        LimitRunCase{"qra_table_dump", true, {"table", "dump", "{dir}/many"}, 0}),
    test_support::CaseName());

// An archive replaced after the mount closed its file and before the lookup reads it again:
// the run fails as on a damaged archive, naming it, and serves no other copy.
struct ReplaceCase {
    const char* name;
    bool qra;
    std::vector<std::string> args;
    std::string log_variable;
    bool same_bytes; // replaced by a copy of itself, or by another archive
    // Empty for a listing, which goes on without an archive whose index it cannot read, as
    // it does with a damaged one.
    std::optional<std::string> out;
    // How the report ends, with {archive} for the replaced archive's path.
    std::string report_end;
    std::vector<std::string> after_path = {}; // the arguments after the content's path
};

void PrintTo(const ReplaceCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr const char* kPosecatReport =
    "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n"
    "    0: Failed to open file at {archive}: the file was replaced or changed after it was "
    "mounted\n"
    "    1: the file was replaced or changed after it was mounted\n";

class ReplacedArchive : public OpenFileLimit, public testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplacedArchive, FailsTheRunWithItsName) {
    const ReplaceCase& c = GetParam();
    test_support::TempDir content;
    for (int i = 0; i < kArchives; ++i)
        content.write(archive_name(i), archive(i));
    auto run_options = options(kLowLimit);
    run_options.env[c.log_variable] = "info";
    // The mount logs every archive once all are open and before any is read again; the log is
    // longer than two pipes' worth, so the run waits in it while every archive is replaced.
    // Those that the lookups read and find closed are reported: posecat stops at the first.
    run_options.when_stderr_holds = ProcessOptions::StderrTrigger{
        "Mounted content source", [&] {
            for (int i = 0; i < kArchives; ++i) {
                const fs::path path = content.path() / archive_name(i);
                const fs::path aside = fs::path(path).concat(".new");
                if (c.same_bytes)
                    fs::copy_file(path, aside);
                else
                    content.write(aside.filename().string(), archive(i, " replaced"));
                fs::rename(aside, path);
            }
        }};
    std::vector<std::string> args = c.args;
    args.push_back(content.path().string());
    args.insert(args.end(), c.after_path.begin(), c.after_path.end());
    const ProcessResult result = run_process(c.qra ? kQra : kPosecat, args, run_options);
    if (c.out) {
        EXPECT_EQ(result.out, *c.out);
    }
    const std::string opening = "Failed to open file at ";
    // A listing reports every archive that it cannot read; the last report ends the output.
    const auto named = result.err.rfind(opening);
    ASSERT_NE(named, std::string::npos) << result.err;
    const auto name_end = result.err.find(": ", named + opening.size());
    const fs::path replaced =
        result.err.substr(named + opening.size(), name_end - named - opening.size());
    EXPECT_EQ(replaced.parent_path(), content.path());
    std::string report_end = c.report_end;
    for (auto at = report_end.find("{archive}"); at != std::string::npos;
         at = report_end.find("{archive}"))
        report_end.replace(at, 9, replaced.string());
    EXPECT_THAT(result.err, testing::EndsWith(report_end));
    EXPECT_EQ(result.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplacedArchive,
    testing::Values(
        ReplaceCase{"posecat_by_itself", false, {}, "POSECAT_LOG", true, "", kPosecatReport},
        ReplaceCase{"posecat_by_another", false, {}, "POSECAT_LOG", false, "", kPosecatReport},
        ReplaceCase{"qra_ls_by_another",
                    true,
                    {"ls"},
                    "QRA_LOG",
                    false,
                    {},
                    "Error: failed to read the index of {archive} in namespace "
                    "eor/portal; its entries from there on are left out\n\n"
                    "Caused by:\n"
                    "    0: Failed to open file at {archive}: the file was replaced "
                    "or changed after it was mounted\n"
                    "    1: the file was replaced or changed after it was "
                    "mounted\n"},
        // A lookup that fails is no "not held here": which would name a hidden copy the
        // winner.
        ReplaceCase{"qra_which_by_itself",
                    true,
                    {"which"},
                    "QRA_LOG",
                    true,
                    "",
                    "Error: failed to look up eor/portal:0x0E000007 in {archive}\n\n"
                    "Caused by:\n"
                    "    Failed to open file at {archive}: the file was replaced or changed "
                    "after it was mounted\n",
                    {"eor/portal:0x0E000007"}}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::tools
