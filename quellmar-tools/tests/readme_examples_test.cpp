// SPDX-License-Identifier: MIT
// Runs every example of the README, each "$ command" line of its code blocks, as a reader would
// on the sample content, and compares what it prints with the lines the README shows after it,
// and its exit status with the one its remark gives ("# exit status N"; 0 without one): an
// example that no longer matches the tools fails here, not in a reader's terminal.
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

struct Example {
    std::string command;
    std::string output; // the lines shown after it, each ending in a newline
    int status = 0;     // the exit status that its remark gives
};

// The status that a remark such as "# exit status 3: a finding" gives, 0 when it gives none.
int status_in(std::string_view remark) {
    constexpr std::string_view kStatus = "exit status ";
    const auto at = remark.find(kStatus);
    if (at == std::string_view::npos)
        return 0;
    return std::atoi(std::string(remark.substr(at + kStatus.size())).c_str());
}

// The examples of every code block: a line "$ COMMAND" (a trailing "  # ..." is a remark), then
// the lines up to the next command or the end of the block.
std::vector<Example> examples_in(const std::string& text) {
    std::vector<Example> examples;
    std::istringstream lines(text);
    bool in_block = false;
    bool after_command = false; // the line belongs to the output of the last command
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) {
            in_block = !in_block;
            after_command = false;
            continue;
        }
        if (!in_block)
            continue;
        if (line.starts_with("$ ")) {
            std::string command = line.substr(2);
            int status = 0;
            if (const auto remark = command.find("  #"); remark != std::string::npos) {
                status = status_in(std::string_view(command).substr(remark));
                command.resize(remark);
            }
            examples.push_back({command, "", status});
            after_command = true;
        } else if (after_command) {
            examples.back().output += line + "\n";
        }
    }
    return examples;
}

TEST(ReadmeExamples, EachPrintsWhatTheReadmeShows) {
    std::ifstream in(README_PATH);
    ASSERT_TRUE(in) << README_PATH;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::vector<Example> examples = examples_in(text);
    // The README's paths name the Release tree; this build's sample stands in for it.
    const test_support::TempDir dir;
    fs::create_directories(dir.path() / "build/release/examples");
    fs::create_directory_symlink(SAMPLE_CONTENT_DIR, dir.path() / "build/release/examples/content");
    ProcessOptions options = test_support::child_options();
    options.env["PATH"] = fs::path(QRA_PATH).parent_path().string() + ":/usr/bin:/bin";
    // The mount's example mounts on the folder that its "mkdir mnt" makes, and needs the FUSE
    // device; whatever happens, nothing stays mounted.
    fs::create_directory(dir.path() / "mnt");
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    const bool can_mount = device >= 0;
    if (device >= 0)
        ::close(device);
    const char* required = std::getenv("QRA_REQUIRE_FUSE");
    if (!can_mount && required != nullptr && std::string(required) == "1")
        ADD_FAILURE() << "QRA_REQUIRE_FUSE=1, but the FUSE device /dev/fuse cannot be opened";
    struct Unmount {
        fs::path mountpoint;
        ~Unmount() { ::umount2(mountpoint.c_str(), MNT_DETACH); }
    } unmount{dir.path() / "mnt"};
    std::size_t run = 0;
    for (const Example& example : examples) {
        // Only the tools' own examples: installing and building are the install check's.
        if (!example.command.starts_with("posecat ") && !example.command.starts_with("qra "))
            continue;
        if (!can_mount && (example.command.starts_with("qra mount ") ||
                           example.command.starts_with("qra unmount ")))
            continue;
        SCOPED_TRACE(example.command);
        const ProcessResult result = run_process(
            "/bin/sh", {"-c", "cd '" + dir.path().string() + "' && " + example.command}, options);
        EXPECT_EQ(result.out + result.err, example.output);
        EXPECT_EQ(result.exit_status, example.status);
        ++run;
    }
    EXPECT_GE(run, 10u) << "the README's examples were not found";
}

} // namespace
} // namespace quellmar::tools
