// SPDX-License-Identifier: MIT
// qra extract on a file system that takes two names for one folder, as one that does not tell
// upper from lower case does: two namespaces that would share a folder, and an entry file whose
// name is a folder, are refused before any file is written. The file system is emulated with
// bind mounts that make two names one folder, in a mount namespace of the child's own, which
// only root may make.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestNamespace;

const fs::path kQra = QRA_PATH;

// Makes each folder of the pairs in $1 ("TARGET SOURCE" lines, relative to the tree $2) and
// mounts SOURCE at TARGET, then runs qra with the arguments after them.
constexpr const char* kScript = R"(pairs="$1"; tree="$2"; shift 2
echo "$pairs" | while read -r target source; do
    [ -n "$target" ] || continue
    mkdir -p "$tree/$target" "$tree/$source" || exit 99
    mount --bind "$tree/$source" "$tree/$target" || exit 99
done || exit 99
"$@")";

struct CaseFoldCase {
    const char* name;
    std::vector<QraTestNamespace> namespaces;
    std::vector<std::pair<std::string, std::string>> one_folder; // target, source
    std::string err; // "{dir}" stands for the test's folder
};

void PrintTo(const CaseFoldCase& c, std::ostream* out) {
    *out << c.name;
}

class QraExtractCaseFold : public testing::TestWithParam<CaseFoldCase> {
protected:
    // Runs `qra args` in a mount namespace of its own where each pair is one folder.
    ProcessResult with_one_folder(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  const std::vector<std::string>& args) const {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        options.time_limit_seconds = 120;
        std::string lines;
        for (const auto& [target, source] : pairs)
            lines += target + " " + source + "\n";
        std::vector<std::string> command = {
            "-m", "sh", "-c", kScript, "sh", lines, tree().string(), kQra.string()};
        for (const std::string& arg : args)
            command.push_back(in_dir(arg));
        return test_support::run_process("/usr/bin/unshare", command, options);
    }

    std::string in_dir(std::string text) const {
        return test_support::with_placeholders(std::move(text), {{"{dir}", dir_.path().string()}});
    }

    fs::path tree() const { return dir_.path() / "tree"; }

    void skip_unless_a_folder_can_be_bound() {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can bind folders in a mount namespace of its own";
        const ProcessResult probe = with_one_folder({{"probe/a", "probe/b"}}, {"--version"});
        fs::remove_all(tree());
        if (probe.exit_status != 0)
            GTEST_SKIP() << "no bind mount in a mount namespace of its own here (status "
                         << probe.exit_status << "): " << probe.err;
    }

    test_support::TempDir dir_;
};

TEST_P(QraExtractCaseFold, RefusesBeforeWritingAnyFile) {
    skip_unless_a_folder_can_be_bound();
    if (IsSkipped())
        return;
    const CaseFoldCase& c = GetParam();
    dir_.write("content/a.qra", QraBuilder{.namespaces = c.namespaces}.build());
    const ProcessResult refused =
        with_one_folder(c.one_folder, {"extract", "--force", "{dir}/content", "{dir}/tree"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, in_dir(c.err));
    // Folders only: neither an entry file nor a manifest.
    for (const auto& entry : fs::recursive_directory_iterator(tree()))
        EXPECT_TRUE(entry.is_directory()) << entry.path();

    // Where the names are two folders, every namespace has its own.
    fs::remove_all(tree());
    const ProcessResult extracted = with_one_folder({}, {"extract", "{dir}/content", "{dir}/tree"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    std::size_t files = 0;
    for (const QraTestNamespace& namespace_ : c.namespaces)
        files += namespace_.entries.size();
    EXPECT_EQ(extracted.out, in_dir(fmt::format("extracted {} files ({} bytes) into {{dir}}/tree\n",
                                                files, 5 * files)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QraExtractCaseFold,
    testing::Values(
        CaseFoldCase{"NamespacesThatDifferInCase",
                     {{.label = "ABC", .entries = {{.file_id = 1, .data = bytes_of("upper")}}},
                      {.label = "Abc", .entries = {{.file_id = 1, .data = bytes_of("mixed")}}},
                      {.label = "abc", .entries = {{.file_id = 1, .data = bytes_of("lower")}}}},
                     {{"ABC", "abc"}, {"Abc", "abc"}},
                     "Error: refusing to extract into {dir}/tree: the namespaces ABC and Abc would "
                     "share one folder, as {dir}/tree/ABC and {dir}/tree/Abc are one on this file "
                     "system (one that does not tell upper from lower case, say)\n"},
        CaseFoldCase{
            "FoldersOfANamespaceBelowOthers",
            {{.label = "eor/Portal/x", .entries = {{.file_id = 1, .data = bytes_of("upper")}}},
             {.label = "eor/portal/x", .entries = {{.file_id = 1, .data = bytes_of("lower")}}}},
            {{"eor/Portal", "eor/portal"}},
            "Error: refusing to extract into {dir}/tree: the namespaces eor/Portal/x and "
            "eor/portal/x would share one folder, as {dir}/tree/eor/Portal/x and "
            "{dir}/tree/eor/portal/x are one on this file system (one that does not tell "
            "upper from lower case, say)\n"},
        CaseFoldCase{
            "AFileNamedAsAFolder",
            {{.label = "x", .entries = {{.file_id = 0xA, .data = bytes_of("file.")}}},
             {.label = "x/0000000a", .entries = {{.file_id = 1, .data = bytes_of("inner")}}}},
            {{"x/0000000A", "x/0000000a"}},
            "Error: refusing to extract into {dir}/tree: the file of x:0x0000000A, "
            "{dir}/tree/x/0000000A, would be the folder {dir}/tree/x/0000000a that the "
            "namespace x/0000000a needs, as they are one on this file system (one that "
            "does not tell upper from lower case, say)\n"}),
    test_support::CaseName{});

} // namespace
} // namespace quellmar::tools
