// SPDX-License-Identifier: MIT
#include "quellmar/platform/output_file.hpp"
#include "quellmar/platform/termination_cleanup.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quellmar::platform {
namespace {

namespace fs = std::filesystem;
using test_support::file_text;
using test_support::names_in;
using test_support::ScopedFileSizeLimit;
using test_support::SpecialFile;
using test_support::TempDir;

// What an archive's writer gives as the reason it cannot stream.
constexpr std::string_view kCannotStream = "it cannot be written without seeking";
// Gives no reason against streaming, so a FIFO or a device is accepted as a target and written in
// place.
const OutputOptions kStreams{};
// Having a reason set marks the format as one that seeks, so a FIFO or a device is refused and the
// reason ends the refusal's text.
const OutputOptions kSeeks{.cannot_stream = kCannotStream};

// A view of the text's own bytes, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. When stat
// fails, the zeroed struct makes the result 0 after the recorded failure.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// An error is either a refusal or an I/O error, so is_refusal() must be asked before either text
// is fetched. The prefix lets a test tell the two apart.
std::string error_text(const OutputError& error) {
    return error.is_refusal() ? "refused: " + error.refusal_text() : error.io_error().text();
}

// Writes `text` to `target` and commits; the first error's text, or "ok".
std::string replace(const fs::path& target, std::string_view text,
                    const OutputOptions& options = kStreams) {
    // The prefixes "open: ", "write: " and "commit: " tell a test which step failed. An early
    // return destroys the file without a commit, which abandons the output.
    auto file = OutputFile::open(target, options);
    if (!file)
        return "open: " + error_text(file.error());
    if (auto written = file->write(bytes_of(text)); !written)
        return "write: " + written.error().text();
    if (auto committed = file->commit(); !committed)
        return "commit: " + committed.error().text();
    return "ok";
}

TEST(OutputFile, CommitReplacesTheContentAndKeepsTheMode) {
    const TempDir dir;
    // The old content is longer than the new, so a rewrite in place without truncation would leave
    // a tail that the comparison catches.
    const fs::path target = dir.write("target", bytes_of("old content that is longer"));
    fs::permissions(target, fs::perms(0640));
    const struct stat before = [&] {
        struct stat status {};
        ::stat(target.c_str(), &status);
        return status;
    }();
    EXPECT_EQ(replace(target, "new"), "ok");
    EXPECT_EQ(file_text(target), "new");
    // The mode has to be carried over on purpose, because the content now sits in a different
    // file.
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
    // A new file renamed into place, not the old one rewritten.
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The old file still exists while the new one is being written, so their inode numbers cannot
    // coincide.
    EXPECT_NE(after.st_ino, before.st_ino);
}

// Until the rename, the target holds its old content whole.
TEST(OutputFile, TheTargetKeepsItsOldContentUntilTheCommit) {
    const TempDir dir;
    const fs::path target = dir.write("target", bytes_of("old"));
    auto file = OutputFile::open(target, kSeeks);
    ASSERT_TRUE(file) << error_text(file.error());
    ASSERT_TRUE(file->write(bytes_of("new content")));
    // Reads the target by its path while the output is open and already written to.
    EXPECT_EQ(file_text(target), "old");
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(file_text(target), "new content");
}

TEST(OutputFile, WriteAtOverwritesWhatWasWrittenAndTheRestFollowsOn) {
    const TempDir dir;
    auto file = OutputFile::open(dir.path() / "target", kSeeks);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("hello world")));
    // Writing at an offset leaves the append position alone: "hello world" is 11 bytes long, J
    // replaces byte 0, and the "!" after it lands at offset 11.
    ASSERT_TRUE(file->write_at(0, bytes_of("J")));
    ASSERT_TRUE(file->write(bytes_of("!")));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(file_text(dir.path() / "target"), "Jello world!");
}

// The kernel's copy appends the bytes asked for, as far as the source reaches, between what was
// written before and after; refused, it appends nothing, and the caller writes the bytes.
TEST(OutputFile, AppendCopyOfAppendsTheSourcesBytesAsFarAsTheKernelCopies) {
    const TempDir dir;
    const fs::path source_path = dir.write("source", bytes_of("0123456789"));
    auto source = File::open_read_only(source_path);
    ASSERT_TRUE(source);
    for (const bool refused : {false, true}) {
        // The second round forces the refusal, so both outcomes are tested even where the kernel
        // is able to copy.
        OutputFile::refuse_kernel_copies_for_tests(refused);
        auto file = OutputFile::open(dir.path() / "target", kSeeks);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes_of("<")));
        // Offset 2 and length 5 take "23456". The next call asks for 5 bytes from offset 8 of a
        // ten-byte source and gets the 2 that are there, "89".
        const std::uint64_t middle = file->append_copy_of(*source, 2, 5);
        const std::uint64_t past_the_end = file->append_copy_of(*source, 8, 5);
        // The switch is static and belongs to no single file, so it is turned back for the outputs
        // that follow.
        OutputFile::refuse_kernel_copies_for_tests(false);
        ASSERT_TRUE(file->write(bytes_of(">")));
        ASSERT_TRUE(file->commit());
        if (refused) {
            EXPECT_EQ(middle, 0u);
            EXPECT_EQ(past_the_end, 0u);
            EXPECT_EQ(file_text(dir.path() / "target"), "<>");
        } else {
            EXPECT_EQ(middle, 5u);
            EXPECT_EQ(past_the_end, 2u);
            EXPECT_EQ(file_text(dir.path() / "target"), "<2345689>");
        }
    }
}

TEST(OutputFile, ANewFileGetsTheModeOpenGives) {
    const TempDir dir;
    // The usual creation mode 0666 without the bits of 027 is 0640, the mode expected below. The
    // old mask is put back before the checks, so a failing check cannot leave it changed.
    const mode_t saved = ::umask(027);
    const std::string outcome = replace(dir.path() / "new", "bytes");
    ::umask(saved);
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(file_text(dir.path() / "new"), "bytes");
    EXPECT_EQ(mode_of(dir.path() / "new"), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"new"});
}

TEST(OutputFile, ReplacesTheFileASymbolicLinkLeadsToAndKeepsTheLink) {
    const TempDir dir;
    const fs::path real = dir.write("real", bytes_of("old"));
    // The links hold relative names, which count from the folder that holds the link and not from
    // the working directory. "dangling" leads to a file that does not exist yet.
    fs::create_symlink("real", dir.path() / "link");
    fs::create_symlink("link", dir.path() / "link-to-link");
    fs::create_symlink("not-yet", dir.path() / "dangling");
    // In the first round "not-yet" is created through the dangling link; in the second it exists
    // and is replaced, so both ways are covered.
    for (const OutputOptions& options : {kStreams, kSeeks}) {
        EXPECT_EQ(replace(dir.path() / "link-to-link", "new", options), "ok");
        EXPECT_EQ(replace(dir.path() / "dangling", "made", options), "ok");
        EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
        EXPECT_TRUE(fs::is_symlink(dir.path() / "link-to-link"));
        EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
        EXPECT_EQ(file_text(real), "new");
        EXPECT_EQ(file_text(dir.path() / "not-yet"), "made");
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{"dangling", "link", "link-to-link", "not-yet", "real"}));
    }
}

struct UnfinishedCase {
    const char* name;
    // Writes to an opened file and stops short of a commit, or commits and fails; the error's
    // text, or "" when nothing failed.
    std::function<std::string(OutputFile&)> write;
    // The exact text that `write` must return, which keeps an unexpected error from passing as the
    // planned one.
    std::string error;
};

void PrintTo(const UnfinishedCase& c, std::ostream* out) {
    *out << c.name;
}

class OutputFileUnfinished : public testing::TestWithParam<UnfinishedCase> {};

TEST_P(OutputFileUnfinished, LeavesTheOldFileAndNoTemporaryFile) {
    const TempDir dir;
    const fs::path target = dir.write("target", bytes_of("old content"));
    {
        // The inner block destroys the file before the folder is examined, so the checks below see
        // what the destructor leaves behind.
        auto file = OutputFile::open(target, kSeeks);
        ASSERT_TRUE(file.has_value()) << error_text(file.error());
        EXPECT_EQ(GetParam().write(*file), GetParam().error);
    }
    EXPECT_EQ(file_text(target), "old content");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

// Success gives an empty text, so the results of several steps can be joined and stay empty unless
// one of them failed.
std::string text_of(const tl::expected<void, IoError>& outcome) {
    return outcome ? "" : outcome.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OutputFileUnfinished,
    testing::Values(UnfinishedCase{"abandoned_after_a_write",
                                   [](OutputFile& file) {
                                       return text_of(file.write(bytes_of("new content")));
                                   },
                                   ""},
                    UnfinishedCase{"write_past_a_full_disk",
                                   [](OutputFile& file) {
                                       // The 11 bytes of "new content" do not fit into 4, so the
                                       // write fails with EFBIG, error 27. The limit ends with the
                                       // lambda, before the file is dropped.
                                       const ScopedFileSizeLimit limit(4);
                                       return text_of(file.write(bytes_of("new content")));
                                   },
                                   "File too large (os error 27)"},
                    UnfinishedCase{"kept_unchecked_then_discarded",
                                   [](OutputFile& file) {
                                       std::string text =
                                           text_of(file.write(bytes_of("new content")));
                                       text += text_of(file.keep_unchecked());
                                       // Once kept, the file lies complete under its temporary
                                       // name, so discard() has to remove it by that name.
                                       file.discard();
                                       return text;
                                   },
                                   ""},
                    UnfinishedCase{"kept_unchecked_then_dropped",
                                   [](OutputFile& file) {
                                       // The same steps without discard(), which leaves the
                                       // removal to the destructor.
                                       std::string text =
                                           text_of(file.write(bytes_of("new content")));
                                       return text + text_of(file.keep_unchecked());
                                   },
                                   ""}),
    test_support::CaseName());

// Kept under its temporary name while a check reads it, then put in the target's place.
TEST(OutputFile, KeptUncheckedItIsReadableBesideTheTargetUntilTheCommit) {
    const TempDir dir;
    const fs::path target = dir.write("target", bytes_of("old"));
    auto file = OutputFile::open(target, kSeeks);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("checked")));
    ASSERT_TRUE(file->keep_unchecked());
    const fs::path written = file->written_path();
    // Being in the target's own folder keeps both names on one file system, as a rename needs.
    EXPECT_EQ(written.parent_path(), dir.path());
    EXPECT_EQ(file_text(written), "checked");
    EXPECT_EQ(file_text(target), "old");
    // After keep_unchecked() the file takes no more bytes, so what a check has read is what the
    // commit puts in place.
    EXPECT_EQ(text_of(file->write(bytes_of("more"))), "Bad file descriptor (os error 9)");
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(file_text(target), "checked");
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

// Nobody can name the temporary file in advance: two outputs of one target at once get names
// of their own, made of random letters, not of the process id.
TEST(OutputFile, TemporaryNamesAreRandomAndNeverThePid) {
    const TempDir dir;
    const fs::path target = dir.path() / "target";
    auto first = OutputFile::open(target, kSeeks);
    auto second = OutputFile::open(target, kSeeks);
    // Both files stay open together, so neither name is free for the other to use again.
    ASSERT_TRUE(first && second);
    const std::string a = first->written_path().filename().string();
    const std::string b = second->written_path().filename().string();
    EXPECT_NE(a, b);
    for (const std::string& name : {a, b}) {
        EXPECT_TRUE(name.starts_with(".target.") && name.ends_with(".tmp")) << name;
        // The name is ".target." with 8 characters, 12 random ones and ".tmp" with 4, which makes
        // 24.
        EXPECT_EQ(name.size(), std::string(".target.").size() + 12 + 4) << name;
        EXPECT_EQ(name.find(std::to_string(::getpid())), std::string::npos) << name;
    }
    // The target itself is absent: opening an output makes the temporary file and leaves the
    // target's name alone until the commit.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{a, b}));
}

// A symbolic link planted under a name that a temporary file had takes nothing: a new output
// makes a file of its own, and O_EXCL with O_NOFOLLOW would fail on the link rather than
// follow it.
TEST(OutputFile, ALinkPlantedAtATemporaryNameIsNeverFollowed) {
    const TempDir dir;
    const fs::path victim = dir.write("victim", bytes_of("untouched"));
    const fs::path target = dir.path() / "target";
    std::set<std::string> planted;
    for (int i = 0; i < 8; ++i) {
        // Each round opens an output to learn a real temporary name, discards it to free the name,
        // and plants a link to the victim there.
        auto earlier = OutputFile::open(target, kSeeks);
        ASSERT_TRUE(earlier);
        const fs::path name = earlier->written_path();
        earlier->discard();
        fs::create_symlink(victim, name);
        planted.insert(name.filename().string());
    }
    EXPECT_EQ(replace(target, "mine", kSeeks), "ok");
    EXPECT_EQ(file_text(victim), "untouched");
    EXPECT_EQ(file_text(target), "mine");
    // The planted links must all still be there, so the new output neither replaced nor removed
    // them.
    std::set<std::string> expected = planted;
    expected.insert({"target", "victim"});
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(OutputFile, ANewFileInAMissingFolderIsNotCreated) {
    const TempDir dir;
    // The "open: " prefix shows that the failure comes at opening, before any content is handed
    // over.
    EXPECT_EQ(replace(dir.path() / "missing" / "target", "new"),
              "open: No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(OutputFile, AFolderIsNotATarget) {
    const TempDir dir;
    fs::create_directory(dir.path() / "folder");
    // The folder is turned down at opening rather than at the rename, so a caller learns of it
    // before writing the output.
    EXPECT_EQ(replace(dir.path() / "folder", "new"), "open: Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});
}

// Runs `attempt` as a user whom file permissions bind: in a child process that gives up root
// when the tests run as root (the user nobody), in this one otherwise. Its status.
int as_unprivileged(const std::function<int()>& attempt) {
    // Root passes permission checks that would stop other users, so the test would prove nothing
    // under it. Giving up root cannot be undone, hence the child process.
    if (::geteuid() != 0)
        return attempt();
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // The group goes first, because after setuid() the process no longer has the right to
        // change it.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(125);
        ::_exit(attempt());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 125 means that root could not be given up and 126 that the child did not exit by
    // itself. Both differ from the 0 and 1 that the attempt returns, so a broken setup does not
    // pass for a result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

// Renaming needs only the folder's permission, but a file that the caller may not write is
// refused as open() would refuse it, and stays as it was.
TEST(OutputFile, AFileThatTheCallerMayNotWriteIsRefusedNeverReplaced) {
    const TempDir dir;
    // With the folder open to all, the mode of the file is what remains to cause the denial.
    fs::permissions(dir.path(), fs::perms::all); // a folder anyone may write in
    const fs::path target = dir.write("read-only", bytes_of("kept"));
    fs::permissions(target, fs::perms(0444));
    for (const OutputOptions* options : {&kStreams, &kSeeks}) {
        const int status = as_unprivileged([&] {
            // The comparison is turned into a status, because a check that fails in a forked child
            // would not be recorded in the parent's test result.
            const std::string outcome = replace(target, "new", *options);
            return outcome == "open: Permission denied (os error 13)" ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(file_text(target), "kept");
        EXPECT_EQ(mode_of(target), 0444u);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"read-only"});
    }
}

// A special file of the kind in a folder of its own, with a reader on it, so that opening a FIFO
// for writing does not wait.
struct SpecialTarget {
    // `path` is built from `dir`, which works because `dir` is declared first and members are
    // initialised in the order of declaration.
    explicit SpecialTarget(SpecialFile kind) : path(dir.path() / "special") {
        test_support::make_special_file(path, kind);
        // O_NONBLOCK lets the FIFO open for reading with no writer there, and keeps a later read()
        // from waiting when nothing was written.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // The object owns the descriptor in `reader`; a copy would close it a second time.
    SpecialTarget(const SpecialTarget&) = delete;
    SpecialTarget& operator=(const SpecialTarget&) = delete;
    ~SpecialTarget() { ::close(reader); }

    // What reached the reader: nothing from a device, which the test makes as a link to
    // /dev/null.
    std::string read() const {
        char buffer[64] = {};
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        // End of file gives 0 and an empty FIFO with a writer gives -1; both come out as an empty
        // string.
        return {buffer, got > 0 ? static_cast<std::size_t>(got) : 0};
    }
    // Still the kind of file it was made as, alone in its folder.
    bool unchanged(SpecialFile kind) const {
        // fs::status follows links, so the link to /dev/null is reported as a character device.
        const auto type =
            kind == SpecialFile::fifo ? fs::file_type::fifo : fs::file_type::character;
        return fs::status(path).type() == type &&
               names_in(dir.path()) == std::set<std::string>{"special"};
    }

    // Declared before `path`, which is made from it, and therefore destroyed after it.
    const TempDir dir;
    const fs::path path;
    int reader = -1;
};

class OutputFileSpecialTarget : public testing::TestWithParam<SpecialFile> {};

// A FIFO or a device cannot be renamed over: a format that streams is written into it.
TEST_P(OutputFileSpecialTarget, IsWrittenInPlaceWhenTheFormatStreams) {
    const SpecialTarget special(GetParam());
    ASSERT_GE(special.reader, 0);
    // The few bytes fit into the FIFO's buffer, so the write finishes although nothing reads until
    // afterwards. The open reader keeps them there for read().
    EXPECT_EQ(replace(special.path, "through"), "ok");
    EXPECT_EQ(special.read(), GetParam() == SpecialFile::fifo ? "through" : "");
    EXPECT_TRUE(special.unchanged(GetParam()));
}

// A format that seeks back cannot go into one: it is refused before anything is opened or
// written, by check() as by open().
TEST_P(OutputFileSpecialTarget, IsRefusedUntouchedWhenTheFormatSeeks) {
    const SpecialTarget special(GetParam());
    ASSERT_GE(special.reader, 0);
    const std::string refused =
        "refused: refusing to write " + special.path.string() + ": " + std::string(kCannotStream);
    // check() gives the same verdict as open() without an output being made, so a caller can ask
    // before doing costly work.
    const auto checked = OutputFile::check(special.path, kSeeks);
    ASSERT_FALSE(checked);
    EXPECT_EQ(error_text(checked.error()), refused);
    EXPECT_EQ(replace(special.path, "never", kSeeks), "open: " + refused);
    // An empty read shows that the refusal came before any byte reached the FIFO.
    EXPECT_EQ(special.read(), "");
    EXPECT_TRUE(special.unchanged(GetParam()));
}

// The parameter is a plain enum value with no name field, so the test names come from
// special_file_name().
INSTANTIATE_TEST_SUITE_P(Kinds, OutputFileSpecialTarget,
                         testing::Values(SpecialFile::fifo, SpecialFile::character_device),
                         [](const testing::TestParamInfo<SpecialFile>& kind) {
                             return std::string(test_support::special_file_name(kind.param));
                         });

// A pipe reached as /proc/self/fd/N is a FIFO like any other.
TEST(OutputFile, APipeThroughProcSelfFdIsWrittenInPlaceOrRefused) {
    int pipe_fds[2];
    // Non-blocking, so that the read further down returns even if the pipe is empty instead of
    // hanging the test.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const fs::path through = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    // The refused attempt goes first. The pipe later yields just "piped" from the second attempt,
    // which shows that the first wrote nothing.
    EXPECT_EQ(replace(through, "piped", kSeeks), "open: refused: refusing to write " +
                                                     through.string() + ": " +
                                                     std::string(kCannotStream));
    EXPECT_EQ(replace(through, "piped"), "ok");
    char buffer[16] = {};
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "piped");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

struct InputCase {
    // Names the way by which the target leads to the input.
    const char* name;
    // The target to write, made from the fixture's folder and the input "input" in it.
    std::function<fs::path(const fs::path& dir, const fs::path& input, int input_fd)> target;
    std::string called;  // what the input is called; "" for the default
    std::string refusal; // "{target}" and "{input}" stand for the paths
};

void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

class OutputFileOverAnInput : public testing::TestWithParam<InputCase> {};

// However it is reached, the file that the run reads is refused as the target, by check() and
// by open(), and nothing is made.
TEST_P(OutputFileOverAnInput, IsRefusedAndLeftAsItWas) {
    const TempDir dir;
    const fs::path input = dir.write("input", bytes_of("read by the run"));
    const int input_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input_fd, 0);
    const fs::path target = GetParam().target(dir.path(), input, input_fd);
    // Taken after the target function has run, since that may add a link of its own to the folder.
    const std::set<std::string> before = names_in(dir.path());
    // The first input does not exist and is not the target, so the check has to go on to the
    // second one to find the match.
    const RunInput inputs[] = {{.path = dir.path() / "other"},
                               {.path = input, .called = GetParam().called}};
    std::string refusal = GetParam().refusal;
    // Puts the real paths into the expected text, one occurrence of each placeholder, since the
    // temporary folder is not known when the table is written.
    for (const auto& [name, value] :
         {std::pair{std::string("{target}"), target.string()}, {"{input}", input.string()}})
        if (const auto at = refusal.find(name); at != std::string::npos)
            refusal.replace(at, name.size(), value);
    // The refusal must hold for a format that streams and for one that seeks, as the two sets of
    // options stand for.
    for (const OutputOptions& options :
         {OutputOptions{.inputs = inputs}, OutputOptions{.cannot_stream = "x", .inputs = inputs}}) {
        const auto checked = OutputFile::check(target, options);
        ASSERT_FALSE(checked);
        EXPECT_EQ(error_text(checked.error()), "refused: " + refusal);
        EXPECT_EQ(replace(target, "overwritten", options), "open: refused: " + refusal);
    }
    ::close(input_fd);
    // Read back by its own path, so a target that had been written through a link would show here.
    EXPECT_EQ(file_text(input), "read by the run");
    EXPECT_EQ(names_in(dir.path()), before);
}

// A hard link and /proc/self/fd give the input a different path, so comparing path names would
// miss them; the file itself has to be compared. When `called` is set, the refusal uses that name
// and leaves out the input's path.
INSTANTIATE_TEST_SUITE_P(
    Ways, OutputFileOverAnInput,
    testing::Values(InputCase{"the_same_path",
                              [](const fs::path&, const fs::path& input, int) { return input; }, "",
                              "refusing to write {target}: it is {input}, an input of this run"},
                    InputCase{"a_symbolic_link",
                              [](const fs::path& dir, const fs::path& input, int) {
                                  fs::create_symlink(input, dir / "link");
                                  return dir / "link";
                              },
                              "the table text", "refusing to write {target}: it is the table text"},
                    InputCase{"a_hard_link",
                              [](const fs::path& dir, const fs::path& input, int) {
                                  fs::create_hard_link(input, dir / "hard");
                                  return dir / "hard";
                              },
                              "",
                              "refusing to write {target}: it is {input}, an input of this run"},
                    InputCase{"proc_self_fd",
                              [](const fs::path&, const fs::path&, int input_fd) {
                                  return fs::path("/proc/self/fd/" + std::to_string(input_fd));
                              },
                              "",
                              "refusing to write {target}: it is {input}, an input of this run"}),
    test_support::CaseName());

// The file that an output replaces, as a writer compares each input it opens with it.
TEST(OutputFile, TellsWhetherAnOpenedInputIsTheFileItReplaces) {
    const TempDir dir;
    const fs::path input = dir.write("input", bytes_of("x"));
    const fs::path other = dir.write("other", bytes_of("y"));
    fs::create_symlink(input, dir.path() / "link");
    // Opened through a link, so the file being replaced is "input", the one at the link's end, and
    // not the link.
    auto output = OutputFile::open(dir.path() / "link", kSeeks);
    ASSERT_TRUE(output);
    auto opened = File::open_read_only(input);
    auto unrelated = File::open_read_only(other);
    ASSERT_TRUE(opened && unrelated);
    EXPECT_TRUE(output->replaces(opened->identity()));
    EXPECT_FALSE(output->replaces(unrelated->identity()));
    // The text names the target as the caller gave it, by the link's path, and not by the file
    // that the link leads to.
    EXPECT_EQ(output->input_refusal(input), "refusing to write " + (dir.path() / "link").string() +
                                                ": it is " + input.string() +
                                                ", an input of this run");
    auto fresh = OutputFile::open(dir.path() / "new", kSeeks);
    ASSERT_TRUE(fresh);
    // Nothing lies under "new" yet, so this output replaces no file and matches no identity.
    EXPECT_FALSE(fresh->replaces(opened->identity()));
}

struct PlantedCase {
    const char* name;
    // Plants something under `name` in `dir`, beside the file "outside".
    std::function<void(const fs::path& dir, const fs::path& name)> plant;
};

void PrintTo(const PlantedCase& c, std::ostream* out) {
    *out << c.name;
}

class OutputFileInAnOwnedFolder : public testing::TestWithParam<PlantedCase> {};

// In a folder that the run owns, whatever lies under the name is replaced by the rename: never
// followed, opened (a FIFO would block) or written through.
TEST_P(OutputFileInAnOwnedFolder, ReplacesWhatWasPlantedUnderTheName) {
    const TempDir dir;
    const fs::path outside = dir.write("outside", bytes_of("untouched"));
    fs::create_directory(dir.path() / "owned");
    GetParam().plant(dir.path(), dir.path() / "owned/name");
    // If a planted FIFO were opened after all, the call would wait for the other end; the guard
    // keeps that from holding up the test run.
    const test_support::HangGuard guard(30);
    const int folder = ::open((dir.path() / "owned").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // A file that borrows the folder's descriptor leaves it open, committed or discarded.
    for (const bool outlives : {false, true})
        for (const bool durable : {false, true}) {
            {
                // Dropped without a commit at the end of its block, which must remove the
                // temporary file and leave the borrowed descriptor usable for the next call.
                auto dropped = OutputFile::create_in(
                    folder, "name", {.durable = durable, .folder_outlives_file = outlives});
                ASSERT_TRUE(dropped) << dropped.error().text();
            }
            auto file = OutputFile::create_in(
                folder, "name", {.durable = durable, .folder_outlives_file = outlives});
            ASSERT_TRUE(file) << file.error().text();
            ASSERT_TRUE(file->write(bytes_of("mine")));
            ASSERT_TRUE(file->commit());
            file =
                OutputFile::create_in(folder, "other", {.folder_outlives_file = outlives}).value();
            file->discard();
            // F_GETFD fails on a closed descriptor, so this notices a file that closed the folder
            // it was lent.
            ASSERT_NE(::fcntl(folder, F_GETFD), -1);
        }
    ::close(folder);
    // symlink_status does not follow links, so "regular" means that a planted link was itself
    // replaced and not written through.
    EXPECT_EQ(fs::symlink_status(dir.path() / "owned/name").type(), fs::file_type::regular);
    EXPECT_EQ(file_text(dir.path() / "owned/name"), "mine");
    // For the hard link this shows that the new content went into a new file, since a write into
    // the old one would have changed "outside" too.
    EXPECT_EQ(file_text(outside), "untouched");
    EXPECT_EQ(names_in(dir.path() / "owned"), std::set<std::string>{"name"});
}

INSTANTIATE_TEST_SUITE_P(
    Plants, OutputFileInAnOwnedFolder,
    testing::Values(PlantedCase{"nothing", [](const fs::path&, const fs::path&) {}},
                    PlantedCase{"a_hard_link_to_a_file_outside",
                                [](const fs::path& dir, const fs::path& name) {
                                    fs::create_hard_link(dir / "outside", name);
                                }},
                    PlantedCase{"a_symbolic_link_to_a_file_outside",
                                [](const fs::path& dir, const fs::path& name) {
                                    fs::create_symlink(dir / "outside", name);
                                }},
                    PlantedCase{"a_fifo",
                                [](const fs::path&, const fs::path& name) {
                                    test_support::make_special_file(name, SpecialFile::fifo);
                                }},
                    PlantedCase{"a_symbolic_link_to_a_fifo",
                                [](const fs::path& dir, const fs::path& name) {
                                    // The FIFO lies outside the owned folder and the link to it
                                    // inside, so opening the name would lead out to the FIFO.
                                    test_support::make_special_file(dir / "fifo",
                                                                    SpecialFile::fifo);
                                    fs::create_symlink(dir / "fifo", name);
                                }},
                    PlantedCase{"a_socket",
                                [](const fs::path&, const fs::path& name) {
                                    test_support::make_special_file(name, SpecialFile::socket);
                                }}),
    test_support::CaseName());

TEST(OutputFile, AFolderUnderTheNameFailsTheCommitAndLeavesNoTemporaryFile) {
    const TempDir dir;
    // A file cannot be renamed over a folder, so the commit fails with EISDIR, error 21, and what
    // the folder holds must survive.
    fs::create_directories(dir.path() / "name/inside");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // With default options the file does not rely on the caller's descriptor, which is closed
    // right afterwards, while the write and the commit still have to reach the folder.
    auto file = OutputFile::create_in(folder, "name", {});
    ::close(folder);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("mine")));
    EXPECT_EQ(text_of(file->commit()), "Is a directory (os error 21)");
    // Checked while `file` still exists, so the failed commit must have removed the temporary file
    // itself, without waiting for the destructor.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"name"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "name/inside"));
}

class OutputFileTerminationSignal : public testing::TestWithParam<int> {};

// A termination signal while outputs are open removes their temporary files and ends the
// process as the signal does.
TEST_P(OutputFileTerminationSignal, RemovesEveryTemporaryFileAndEndsTheProcess) {
    const TempDir dir;
    const fs::path target = dir.write("target", bytes_of("old"));
    fs::create_directory(dir.path() / "owned");
    const pid_t child = ::fork();
    // The signal ends the child, so the parent can look at what is left. The child leaves by the
    // signal or by _exit, neither of which runs destructors, so the files are not tidied up by
    // ~OutputFile.
    if (child == 0) {
        std::signal(GetParam(), SIG_DFL); // as from an interactive shell, whatever ran the tests
        // Must come after the signal is set to its default, because a signal found ignored at this
        // point stays ignored.
        remove_temporaries_on_termination_signals();
        auto replacing = OutputFile::open(target, kSeeks);
        auto beside = OutputFile::open(dir.path() / "new", kStreams);
        const int folder =
            ::open((dir.path() / "owned").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Three outputs in different states are open when the signal comes: one kept unchecked,
        // one partly written, and one made through a folder's descriptor.
        auto owned = OutputFile::create_in(folder, "entry", {.durable = false});
        if (!replacing || !beside || !owned || !replacing->write(bytes_of("new")) ||
            !replacing->keep_unchecked() || !beside->write(bytes_of("half")))
            ::_exit(100);
        // Four names are "target", "owned" and two temporary files; the third temporary file is in
        // "owned". Without this check, the parent could find clean folders because nothing had
        // been made.
        if (names_in(dir.path()).size() != 4 || names_in(dir.path() / "owned").size() != 1)
            ::_exit(101);
        ::kill(::getpid(), GetParam());
        ::_exit(102); // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An ordinary exit fails here and prints its status: 100 for a failed setup, 101 for
    // unexpected names, 102 for a signal that did not end the process.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), GetParam());
    // The new output was not committed, so "new" is absent and the two original names remain.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"owned", "target"}));
    EXPECT_TRUE(names_in(dir.path() / "owned").empty());
    EXPECT_EQ(file_text(target), "old");
}

INSTANTIATE_TEST_SUITE_P(Signals, OutputFileTerminationSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& signal) {
                             return std::string(signal.param == SIGINT    ? "INT"
                                                : signal.param == SIGTERM ? "TERM"
                                                                          : "HUP");
                         });

// Started with SIGINT ignored (nohup, the background of a script), the process goes on.
TEST(OutputFile, ASignalIgnoredAtTheStartStaysIgnored) {
    const TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) {
        // Set before the handlers are installed, as a parent process would leave it for a program
        // it starts.
        std::signal(SIGINT, SIG_IGN);
        remove_temporaries_on_termination_signals();
        auto file = OutputFile::open(dir.path() / "target", kSeeks);
        if (!file)
            ::_exit(100);
        ::kill(::getpid(), SIGINT);
        ::_exit(file->write(bytes_of("done")) && file->commit() ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 needs the write and the commit to succeed after the signal was sent, so the
    // temporary file must still have been in place.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_text(dir.path() / "target"), "done");
}

} // namespace
} // namespace quellmar::platform
