// SPDX-License-Identifier: MIT
// The one rule by which every verb writes its output, end to end: a FIFO or a device never
// takes an archive, a target that is an input is refused, a symbolic link is written through,
// a file the user may not write stays as it was, a name planted inside an extracted tree is
// replaced without being opened, and SIGINT or SIGTERM mid-run leaves no temporary file.

#include "qra_in_folder.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::file_text;
using test_support::names_in;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::SpecialFile;

const std::string kCannotStream =
    "an archive cannot be written into a FIFO or device, as its header is written last";

// The hidden files under `folder`, at any depth, but the manifest: the temporary files of an
// output, whatever their names. Files may come and go while it looks.
std::set<std::string> temporaries_under(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(error) && !it->is_symlink(error)) {
            for (const std::string& inner : temporaries_under(it->path()))
                found.insert(name + "/" + inner);
        } else if (name.starts_with(".") && name != ".qra-manifest.jsonl") {
            found.insert(name);
        }
    }
    return found;
}

QraBuilder archive(std::vector<QraTestEntry> entries) {
    return QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}};
}

// content/a.qra (eor/cell:1 "one", eor/cell:2 "two"); old/a.qra (eor/cell:1 "one") and
// new/a.qra, whose eor/cell:1 differs and which adds eor/cell:2. A patch of old to new declares
// one namespace, as old/a.qra does, so its name must sort before a.qra: 0patch.qra.
class QraOutputPolicy : public QraInFolder {
protected:
    void SetUp() override {
        // Anyone may read the content, and write in out/: a run as an unprivileged user meets
        // only the permissions of the file it writes.
        fs::permissions(dir_.path(), fs::perms(0755));
        dir_.write("content/a.qra", archive({{.file_id = 1, .data = bytes_of("one")},
                                             {.file_id = 2, .data = bytes_of("two")}})
                                        .build());
        dir_.write("old/a.qra", archive({{.file_id = 1, .data = bytes_of("one")}}).build());
        dir_.write("new/a.qra", archive({{.file_id = 1, .data = bytes_of("ONE")},
                                         {.file_id = 2, .data = bytes_of("two")}})
                                    .build());
        fs::create_directory(at("out"));
        fs::permissions(at("out"), fs::perms::all);
    }
};

// A FIFO or device as the target of a verb that writes an archive, with a reader on it.
struct SpecialTargetCase {
    const char* name;
    SpecialFile kind;
    std::vector<std::string> args; // the target is {dir}/out/0target.qra
};

void PrintTo(const SpecialTargetCase& c, std::ostream* out) {
    *out << c.name;
}

class QraArchiveIntoASpecialFile : public QraOutputPolicy,
                                   public testing::WithParamInterface<SpecialTargetCase> {};

// The header of an archive is written last, which a FIFO or a device cannot take: refused
// before anything is read or written, the special file left as it was.
TEST_P(QraArchiveIntoASpecialFile, IsRefusedAndNothingReachesIt) {
    qra_ok({"extract", "{dir}/content", "{dir}/t"});
    const fs::path target = at("out/0target.qra");
    test_support::make_special_file(target, GetParam().kind);
    const int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const ProcessResult result = qra(GetParam().args);
    char buffer[256];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              in_dir("Error: refusing to write {dir}/out/0target.qra: " + kCannotStream + "\n"));
    EXPECT_LE(got, 0) << "bytes reached the special file";
    EXPECT_EQ(fs::status(target).type(), GetParam().kind == SpecialFile::fifo
                                             ? fs::file_type::fifo
                                             : fs::file_type::character);
    EXPECT_EQ(names_in(at("out")), std::set<std::string>{"0target.qra"});
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, QraArchiveIntoASpecialFile,
    testing::Values(
        SpecialTargetCase{"pack_into_a_fifo",
                          SpecialFile::fifo,
                          {"pack", "{dir}/t", "-o", "{dir}/out/0target.qra"}},
        SpecialTargetCase{
            "pack_from_a_manifest_into_a_device",
            SpecialFile::character_device,
            {"pack", "--manifest", "{dir}/t/.qra-manifest.jsonl", "-o", "{dir}/out/0target.qra"}},
        SpecialTargetCase{"repack_into_a_fifo",
                          SpecialFile::fifo,
                          {"repack", "{dir}/content", "-o", "{dir}/out/0target.qra"}},
        SpecialTargetCase{"patch_into_a_fifo",
                          SpecialFile::fifo,
                          {"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/out/0target.qra"}},
        SpecialTargetCase{"patch_into_a_device",
                          SpecialFile::character_device,
                          {"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/out/0target.qra"}}),
    test_support::CaseName());

// A patch onto a symbolic link replaces the file the link leads to, as every verb does: the
// link stays. The link lies in OLD's directory, where a patch must lie to be mounted; what it
// leads to is no archive yet, so OLD's mount skips it.
// "-" names standard output, which an archive cannot stream to: refused with the reason, and
// no file named "-" made where the run started.
class QraArchiveToStandardOutput : public QraOutputPolicy,
                                   public testing::WithParamInterface<SpecialTargetCase> {};

TEST_P(QraArchiveToStandardOutput, IsRefusedWithTheReason) {
    qra_ok({"extract", "{dir}/content", "{dir}/t"});
    const ProcessResult result = qra(GetParam().args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: refusing to write standard output: an archive cannot be "
                          "streamed, as its header is written last\n");
    EXPECT_FALSE(fs::exists("-"));
    EXPECT_TRUE(names_in(at("out")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, QraArchiveToStandardOutput,
    testing::Values(
        SpecialTargetCase{"pack", SpecialFile::fifo, {"pack", "{dir}/t", "-o", "-"}},
        SpecialTargetCase{"pack_from_a_manifest",
                          SpecialFile::fifo,
                          {"pack", "--manifest", "{dir}/t/.qra-manifest.jsonl", "--output=-"}},
        SpecialTargetCase{"repack", SpecialFile::fifo, {"repack", "{dir}/content", "-o", "-"}},
        SpecialTargetCase{
            "patch", SpecialFile::fifo, {"diff", "{dir}/old", "{dir}/new", "--patch", "-"}}),
    test_support::CaseName());

// "-o -" is standard output for a verb whose output streams: cat writes there what it writes
// without -o, JSON included, and makes no file named "-".
TEST_F(QraOutputPolicy, CatToDashWritesWhatCatWritesWithoutOutput) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        std::vector<std::string> plain = {"cat", "{dir}/content", "eor/cell:2"};
        plain.insert(plain.end(), extra.begin(), extra.end());
        std::vector<std::string> dashed = plain;
        dashed.insert(dashed.end(), {"-o", "-"});
        const ProcessResult expected = qra(plain);
        const ProcessResult result = qra(dashed);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, expected.out);
        EXPECT_EQ(result.out, extra.empty() ? "two" : expected.out);
        EXPECT_THAT(result.out, testing::Not(testing::HasSubstr("\"length\":3}")));
    }
    EXPECT_FALSE(fs::exists("-"));
    EXPECT_TRUE(names_in(at("out")).empty());
}

TEST_F(QraOutputPolicy, APatchOntoASymbolicLinkReplacesTheFileItLeadsTo) {
    const fs::path real = dir_.write("out/0real.qra", bytes_of("old"));
    fs::create_symlink("../out/0real.qra", at("old/0link.qra"));
    const ProcessResult result =
        qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/0link.qra"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_symlink(at("old/0link.qra")));
    EXPECT_EQ(fs::read_symlink(at("old/0link.qra")), "../out/0real.qra");
    EXPECT_NE(file_text(real), "old");
    EXPECT_EQ(qra({"verify", "{dir}/out/0real.qra"}).exit_status, 0);
    EXPECT_EQ(qra({"cat", "{dir}/old", "eor/cell:1"}).out, "ONE");
    EXPECT_EQ(names_in(at("out")), (std::set<std::string>{"0real.qra"}));
    EXPECT_EQ(names_in(at("old")), (std::set<std::string>{"0link.qra", "a.qra"}));
}

// A file that the user may not write is refused, as pack refuses it, never replaced by a
// rename that the folder would allow.
TEST_F(QraOutputPolicy, APatchOntoAFileTheUserMayNotWriteIsRefused) {
    const fs::path locked = dir_.write("out/0patch.qra", bytes_of("kept"));
    fs::permissions(locked, fs::perms(0444));
    ProcessOptions unprivileged = options();
    unprivileged.unprivileged = true;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"diff", "{dir}/old", "{dir}/new", "--patch",
                                   "{dir}/out/0patch.qra"},
          std::vector<std::string>{"repack", "{dir}/content", "-o", "{dir}/out/0patch.qra"}}) {
        SCOPED_TRACE(args[0]);
        const ProcessResult result = qra(args, unprivileged);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, in_dir("Error: failed to write {dir}/out/0patch.qra\n\nCaused by:\n"
                                     "    IO error: Permission denied (os error 13)\n"));
        EXPECT_EQ(file_text(locked), "kept");
        EXPECT_EQ(names_in(at("out")), std::set<std::string>{"0patch.qra"});
    }
}

// A pack whose target is one of the files it reads: its manifest, or a file it packs, reached
// by its path, a symbolic link or /proc/self/fd/N.
struct InputTargetCase {
    const char* name;
    std::vector<std::string> args; // {fd} stands for a descriptor open on {dir}/{opened}
    const char* opened;            // the file that {fd} is open on, if any
    std::string err;
    const char* input; // the file that must stay as it was
};

void PrintTo(const InputTargetCase& c, std::ostream* out) {
    *out << c.name;
}

class QraPackOverAnInput : public QraOutputPolicy,
                           public testing::WithParamInterface<InputTargetCase> {};

TEST_P(QraPackOverAnInput, IsRefusedAndTheInputStaysAsItWas) {
    qra_ok({"extract", "{dir}/content", "{dir}/t"});
    fs::create_symlink(at("t/eor/cell/00000001"), at("out/link.qra"));
    const std::string before = file_text(at(GetParam().input));
    int fd = -1;
    std::vector<std::string> args = GetParam().args;
    std::string err = GetParam().err;
    if (GetParam().opened != nullptr) {
        // Without O_CLOEXEC: the child has it too, under the same number.
        fd = ::open(at(GetParam().opened).c_str(), O_RDONLY); // NOLINT(android-cloexec-open)
        ASSERT_GE(fd, 0);
        for (std::string* text : {&args.back(), &err})
            *text = test_support::with_placeholders(*text, {{"{fd}", std::to_string(fd)}});
    }
    const ProcessResult result = qra(args);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, in_dir(err));
    EXPECT_EQ(file_text(at(GetParam().input)), before);
    EXPECT_TRUE(temporaries_under(dir_.path()).empty());
    EXPECT_EQ(names_in(at("out")), std::set<std::string>{"link.qra"});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, QraPackOverAnInput,
    testing::Values(InputTargetCase{"its_manifest",
                                    {"pack", "--manifest", "{dir}/t/.qra-manifest.jsonl", "-o",
                                     "{dir}/t/.qra-manifest.jsonl"},
                                    nullptr,
                                    "Error: refusing to write {dir}/t/.qra-manifest.jsonl: it is "
                                    "{dir}/t/.qra-manifest.jsonl, an input of this run\n",
                                    "t/.qra-manifest.jsonl"},
                    InputTargetCase{"the_manifest_of_its_tree",
                                    {"pack", "{dir}/t", "-o", "{dir}/t/.qra-manifest.jsonl"},
                                    nullptr,
                                    "Error: refusing to write {dir}/t/.qra-manifest.jsonl: it is "
                                    "{dir}/t/.qra-manifest.jsonl, an input of this run\n",
                                    "t/.qra-manifest.jsonl"},
                    InputTargetCase{"its_manifest_through_proc_self_fd",
                                    {"pack", "--manifest", "{dir}/t/.qra-manifest.jsonl", "-o",
                                     "/proc/self/fd/{fd}"},
                                    "t/.qra-manifest.jsonl",
                                    "Error: refusing to write /proc/self/fd/{fd}: it is "
                                    "{dir}/t/.qra-manifest.jsonl, an input of this run\n",
                                    "t/.qra-manifest.jsonl"},
                    InputTargetCase{"a_file_it_packs",
                                    {"pack", "{dir}/t", "-o", "{dir}/t/eor/cell/00000001"},
                                    nullptr,
                                    "Error: refusing to write {dir}/t/eor/cell/00000001: it is "
                                    "{dir}/t/eor/cell/00000001, an input of this run\n",
                                    "t/eor/cell/00000001"},
                    InputTargetCase{"a_file_it_packs_through_a_symbolic_link",
                                    {"pack", "{dir}/t", "-o", "{dir}/out/link.qra"},
                                    nullptr,
                                    "Error: refusing to write {dir}/out/link.qra: it is "
                                    "{dir}/t/eor/cell/00000001, an input of this run\n",
                                    "t/eor/cell/00000001"},
                    InputTargetCase{"a_file_its_manifest_names_through_proc_self_fd",
                                    {"pack", "--manifest", "{dir}/t/.qra-manifest.jsonl", "--jobs",
                                     "2", "-o", "/proc/self/fd/{fd}"},
                                    "t/eor/cell/00000002",
                                    "Error: refusing to write /proc/self/fd/{fd}: it is "
                                    "{dir}/t/eor/cell/00000002, an input of this run\n",
                                    "t/eor/cell/00000002"}),
    test_support::CaseName());

class QraExtractOverAPlantedManifest : public QraOutputPolicy,
                                       public testing::WithParamInterface<SpecialFile> {};

// Inside the tree, which the run owns, the manifest's name is replaced whatever lies there:
// a FIFO is never opened (it would wait for a reader for ever), a socket never refused.
TEST_P(QraExtractOverAPlantedManifest, ReplacesItWithoutOpeningIt) {
    fs::create_directory(at("t"));
    test_support::make_special_file(at("t/.qra-manifest.jsonl"), GetParam());
    ProcessOptions limited = options();
    limited.time_limit_seconds = 20; // a run that waits on the FIFO fails here
    const ProcessResult result = qra({"extract", "--force", "{dir}/content", "{dir}/t"}, limited);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, in_dir("extracted 2 files (6 bytes) into {dir}/t\n"));
    // Read only once it is a regular file: opening the FIFO would wait here.
    ASSERT_EQ(fs::symlink_status(at("t/.qra-manifest.jsonl")).type(), fs::file_type::regular);
    EXPECT_TRUE(file_text(at("t/.qra-manifest.jsonl")).starts_with("{\"key\":\"eor/cell:"));
    EXPECT_TRUE(temporaries_under(at("t")).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, QraExtractOverAPlantedManifest,
                         testing::Values(SpecialFile::fifo, SpecialFile::socket),
                         [](const testing::TestParamInfo<SpecialFile>& kind) {
                             return std::string(test_support::special_file_name(kind.param));
                         });

// Stops the child once a temporary file lies under `watched`, and while it is stopped and the
// file is still there, sends it `signal` and lets it go on: it handles the signal before it
// does anything else, so the signal lands mid-run whatever the machine's speed. Whether it
// landed so; false when the run ended first.
bool signal_mid_run(int pid, const fs::path& watched, int signal) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid)
            return false;
        if (temporaries_under(watched).empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        ::kill(pid, SIGSTOP);
        info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
            info.si_code != CLD_STOPPED)
            return false;
        const bool mid_run = !temporaries_under(watched).empty();
        if (mid_run)
            ::kill(pid, signal);
        ::kill(pid, SIGCONT);
        if (mid_run)
            return true;
    }
}

// A run of a verb on content of some size: its arguments, the folder its temporary files lie
// in, and its target, if nothing may lie under its name after the signal.
struct SignalledRun {
    std::vector<std::string> args;
    std::string watched;
    std::string target;
};

struct SignalCase {
    std::string name;
    int signal;
    bool from_a_tree; // the run reads the tree extracted from the content
    SignalledRun run;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.name;
}

class QraSignalMidRun : public QraOutputPolicy, public testing::WithParamInterface<SignalCase> {
protected:
    // big/big.qra: three stored entries of `megabytes` in all, and with `from_a_tree` their
    // tree, extracted without a signal.
    void write_big_content(std::size_t megabytes) {
        fs::remove_all(at("big"));
        fs::remove_all(at("tree"));
        fs::remove_all(at("out"));
        fs::create_directory(at("out"));
        fs::remove(at("old/0patch.qra")); // a run that ended before the signal landed
        std::vector<QraTestEntry> entries;
        for (std::uint32_t id = 1; id <= 3; ++id)
            entries.push_back(
                {.file_id = id, .data = Bytes(megabytes * 1024 * 1024 / 3, std::uint8_t(id))});
        dir_.write("big/big.qra", archive(std::move(entries)).build());
        if (GetParam().from_a_tree)
            qra_ok({"extract", "{dir}/big", "{dir}/tree"});
    }
};

// Ctrl-C, a cancelled job or `timeout` in the middle of a run: the process ends as the signal
// says, and no temporary file of its output is left, nor anything under the target's name.
TEST_P(QraSignalMidRun, LeavesNoTemporaryFileAndEndsByTheSignal) {
    // A larger content each time the run ends before a temporary file is seen.
    for (std::size_t megabytes = 24; megabytes <= 96; megabytes *= 2) {
        write_big_content(megabytes);
        const SignalledRun& run = GetParam().run;
        bool caught = false;
        ProcessOptions watched = options();
        watched.while_running = [&](int pid) {
            caught = signal_mid_run(pid, in_dir(run.watched), GetParam().signal);
        };
        const ProcessResult result = qra(run.args, watched);
        if (!caught)
            continue;
        EXPECT_EQ(result.signal, GetParam().signal) << result.err;
        EXPECT_EQ(result.exit_status, -1);
        EXPECT_EQ(temporaries_under(in_dir(run.watched)), std::set<std::string>{});
        if (!run.target.empty()) {
            EXPECT_FALSE(fs::exists(in_dir(run.target)));
        }
        return;
    }
    FAIL() << "every run ended before a temporary file of its output was seen";
}

std::vector<SignalCase> signal_cases() {
    // Every temporary file beside the target but extract's, which lie in its tree. The files
    // that extract wrote stay; no temporary file among them.
    const SignalledRun runs[] = {
        {{"pack", "{dir}/tree", "-o", "{dir}/out/packed.qra", "--jobs", "1"},
         "{dir}/out",
         "{dir}/out/packed.qra"},
        {{"pack", "--manifest", "{dir}/tree/.qra-manifest.jsonl", "-o", "{dir}/out/packed.qra"},
         "{dir}/out",
         "{dir}/out/packed.qra"},
        {{"repack", "{dir}/big", "-o", "{dir}/out/repacked.qra"},
         "{dir}/out",
         "{dir}/out/repacked.qra"},
        // big.qra declares as many namespaces as old/a.qra: 0patch.qra sorts first. A patch
        // lies in OLD's directory, where the mount takes it.
        {{"diff", "{dir}/old", "{dir}/big", "--patch", "{dir}/old/0patch.qra"},
         "{dir}/old",
         "{dir}/old/0patch.qra"},
        {{"extract", "--jobs", "2", "{dir}/big", "{dir}/out/tree"}, "{dir}/out/tree", ""}};
    const char* names[] = {"pack", "pack_manifest", "repack", "diff_patch", "extract"};
    std::vector<SignalCase> cases;
    for (const auto& [signal, suffix] : {std::pair{SIGINT, "sigint"}, {SIGTERM, "sigterm"}})
        for (std::size_t i = 0; i < std::size(runs); ++i)
            cases.push_back({std::string(names[i]) + "_" + suffix, signal, i < 2, runs[i]});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Verbs, QraSignalMidRun, testing::ValuesIn(signal_cases()),
                         test_support::CaseName());

} // namespace
} // namespace quellmar::tools
