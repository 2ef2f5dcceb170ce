// SPDX-License-Identifier: MIT
// qra mount end to end, mounted for real on the FUSE device: the tree that extract writes,
// provenance in extended attributes, nothing writable, damage and replaced archives failing
// their reads alone, many readers at once, and a clean end on SIGTERM. Skipped where there is
// no FUSE device, unless QRA_REQUIRE_FUSE=1 says that there must be one.

#include "qra_in_folder.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;

// A file that cannot be opened gives an empty string instead of an error. A comparison with an
// expected value that is not empty therefore also proves that the file was there.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Maps each regular file's path, relative to `root`, to its bytes, so two trees compare with one
// ==. Empty folders leave no trace in the map. The walk sees just what a folder lists: .copies,
// which the mount answers by name without listing it, stays out of the map of the mount's root.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).string()] = file_text(entry.path());
    return files;
}

// The spaces on both sides make the path match a whole field of a mountinfo line, so a mount on
// /x/mnt2 does not count as one on /x/mnt. The path must be absolute and hold no space, as the
// kernel writes a space there as an octal escape.
bool mounted_on(const fs::path& mountpoint) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = " " + mountpoint.string() + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// About one byte in seven may take any value and the others come from the four letters a to d, so
// the content has the repetition that compression needs and binary bytes as well. A size of 0
// gives an empty payload.
Bytes noise_of(const std::function<std::uint32_t()>& random, std::size_t size) {
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 'a' + random() % 4);
    return bytes;
}

// Layered content made at random from `seed`: three archives over namespaces that include
// labels no folder could be named after as they are and a label that is a folder of others,
// with fallback marks, compressed copies, duplicate ids in a span, a span out of order and
// entries that share their stored bytes; with `damaged`, one compressed winner whose payload
// does not decode.
std::vector<Bytes> layered_content(std::uint32_t seed, bool damaged) {
    // All the content comes from one sequence of draws, so a seed gives the same archives on each
    // run. Adding, removing or moving a draw changes whatever is drawn after it, and with it what
    // the seeds chosen in the tests below stand for.
    std::mt19937 engine(seed);
    const auto random = [&] { return static_cast<std::uint32_t>(engine()); };
    const std::vector<std::string> labels = {"../../escape", "a//b\x01",   "eor",
                                             "eor/cell",     "eor/portal", "sound/.hidden"};
    std::vector<Bytes> archives;
    for (int a = 0; a < 3; ++a) {
        QraBuilder builder;
        bool first = true;
        Bytes shared;
        for (const std::string& label : labels) {
            // About one label in four is left out of an archive, so the seed decides which
            // archives hold a namespace. Tests that open a folder by name, such as mnt/eor/cell
            // with seed 5, count on at least one archive having it.
            if (random() % 4 == 0)
                continue;
            QraTestNamespace space{.label = label};
            const std::uint32_t count = 3 + random() % 6;
            for (std::uint32_t i = 0; i < count; ++i) {
                // Each index draws its id from its own block of three: index 0 gives an offset of
                // 0 to 2, index 1 gives 3 to 5. Ids therefore rise within a span, while another
                // archive that draws the same offset for the same label holds a second copy of the
                // key. The members of the braces are evaluated in the order written, which keeps
                // the draws reproducible.
                QraTestEntry entry{.file_id = 0x0D000000 + i * 3 + random() % 3,
                                   .data = noise_of(random, random() % 3000),
                                   .compressed = random() % 2 == 0,
                                   .fallback = random() % 5 == 0,
                                   .type_id = random() % 9,
                                   .storage_id = static_cast<std::uint8_t>(random() % 3)};
                if (first) {
                    // Stored as it is at the start of the payloads: others share it.
                    entry.compressed = false;
                    entry.fallback = false;
                    shared = entry.data;
                    first = false;
                } else if (random() % 6 == 0) {
                    // This entry stores nothing of its own: its payload is empty, and its offset
                    // and size point at the bytes of the archive's first entry. It must be marked
                    // uncompressed as that entry is, or the shared bytes would be decoded. Its id,
                    // type and fallback mark stay as drawn.
                    entry.data = shared;
                    entry.compressed = false;
                    entry.payload = Bytes{};
                    entry.offset = 24;
                    entry.comp_size = static_cast<std::uint32_t>(shared.size());
                }
                if (i > 0 && entry.file_id <= space.entries.back().file_id)
                    entry.file_id = space.entries.back().file_id + 1;
                space.entries.push_back(entry);
            }
            // The new entry goes in at index 1, just before the entry whose id it repeats, with 40
            // bytes of its own, so the two copies of the key can be told apart by content.
            if (random() % 3 == 0 && space.entries.size() > 2) // a duplicate id
                space.entries.insert(space.entries.begin() + 1,
                                     QraTestEntry{.file_id = space.entries[1].file_id,
                                                  .data = noise_of(random, 40)});
            // The swap puts the highest id first and the lowest last, in the second archive alone,
            // so readers meet a span that is not sorted beside spans that are.
            if (a == 1 && label == "eor/cell") // a span out of order
                std::swap(space.entries.front(), space.entries.back());
            builder.namespaces.push_back(std::move(space));
        }
        archives.push_back(builder.build());
    }
    if (damaged) {
        // Added after the three random archives and without a draw, so those are the same with and
        // without damage. As the fourth, it becomes content_0003.qra, the name the damage test
        // looks for in the log. Entry 2 is sound and lies in the same namespace, to show that the
        // failure stays with entry 1.
        QraBuilder builder{.namespaces = {{.label = "eor/broken",
                                           .entries = {{.file_id = 1,
                                                        .data = Bytes(500, 'x'),
                                                        .compressed = true,
                                                        .payload = Bytes(64, 0x28)},
                                                       {.file_id = 2, .data = Bytes(10, 'y')}}}}};
        archives.push_back(builder.build());
    }
    return archives;
}

// Mounts on {dir}/mnt what a test has put in {dir}/content. A test calls write_content first, then
// either mount(), which returns while the mount goes on being served, or `qra mount --foreground`,
// which lasts as long as the mount does. TearDown removes a mount that a test leaves behind.
class QraMount : public QraInFolder {
protected:
    void SetUp() override {
        const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        // Opening the device, and not just looking for its name, also catches a device this user
        // may not use. FAIL and GTEST_SKIP both return from here, so the mount point is not made
        // and the test's body does not run; TearDown still does.
        if (device < 0) {
            const char* required = std::getenv("QRA_REQUIRE_FUSE");
            if (required != nullptr && std::string(required) == "1")
                FAIL() << "QRA_REQUIRE_FUSE=1, but the FUSE device /dev/fuse cannot be opened";
            GTEST_SKIP() << "no FUSE device here (/dev/fuse cannot be opened): not mounting";
        }
        ::close(device);
        fs::create_directories(at("mnt"));
    }

    // Whatever a test did, nothing stays mounted.
    void TearDown() override {
        // MNT_DETACH takes the mount away even while files on it are open, as they may be after a
        // failed test. The result of the call is not looked at, since mountinfo decides: up to 50
        // rounds of 20 ms, about one second, before the check below fails.
        for (int attempt = 0; attempt < 50 && mounted_on(at("mnt")); ++attempt) {
            ::umount2(at("mnt").c_str(), MNT_DETACH);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(mounted_on(at("mnt")));
    }

    // The index in the list becomes the number in the name: the first archive is content_0000.qra
    // and the one added by `damaged` is content_0003.qra. Several tests rely on these names.
    void write_content(std::uint32_t seed, bool damaged = false) {
        const std::vector<Bytes> archives = layered_content(seed, damaged);
        for (std::size_t a = 0; a < archives.size(); ++a)
            dir_.write(fmt::format("content/content_{:04}.qra", a), archives[a]);
    }

    // Needs {dir}/content to exist and {dir}/mnt to be empty. The mount has to be visible as soon
    // as the command returns, with no waiting, so callers read from it at once. A failed ASSERT
    // returns from this helper alone, and the calling test goes on.
    void mount(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"mount", "{dir}/content", "{dir}/mnt"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult mounted = qra(args);
        ASSERT_EQ(mounted.exit_status, 0) << mounted.err;
        ASSERT_TRUE(mounted_on(at("mnt")));
    }

    // The served keys as `qra ls --json` lists them: key text and file path.
    std::vector<std::pair<std::string, std::string>> served_keys() const {
        const ProcessResult listed = qra({"ls", "--json", "{dir}/content"});
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        std::vector<std::pair<std::string, std::string>> keys;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            const auto row = nlohmann::json::parse(line);
            // The second string of each pair stays empty; the callers use just the number of keys.
            keys.emplace_back(row["key"].get<std::string>(), "");
        }
        return keys;
    }
};

class QraMountForms : public QraMount, public testing::WithParamInterface<bool> {};

TEST_P(QraMountForms, TheMountShowsTheTreeThatExtractWritesAndEveryFileIsWhatCatReads) {
    const bool raw = GetParam();
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        // Both folders start afresh for each seed: files of the seed before would otherwise stay
        // in the extracted tree and show up as differences from the mount.
        fs::remove_all(at("content"));
        fs::remove_all(at("tree"));
        write_content(seed);
        std::vector<std::string> flags;
        if (raw)
            flags.push_back("--raw");
        mount(flags);
        std::vector<std::string> extract = {"extract", "{dir}/content", "{dir}/tree"};
        if (raw)
            extract.push_back("--raw");
        qra_ok(extract);
        const auto shown = tree_of(at("mnt"));
        const auto written = tree_of(at("tree"));
        // The manifest too, byte for byte.
        EXPECT_EQ(shown, written);
        ASSERT_TRUE(shown.contains(".qra-manifest.jsonl"));
        // One is taken off for the manifest, which is a file of the tree but has no key. With the
        // counts equal, no served key lacks a file and no file comes without a key.
        EXPECT_EQ(shown.size() - 1, served_keys().size());
        // Each file is what qra cat reads for its key.
        std::istringstream manifest(shown.at(".qra-manifest.jsonl"));
        for (std::string line; std::getline(manifest, line);) {
            const auto record = nlohmann::json::parse(line);
            // A record without "file" has no path in the tree, so there is nothing to compare for
            // it.
            if (!record.contains("file"))
                continue;
            std::vector<std::string> cat = {"cat", "{dir}/content",
                                            record["key"].get<std::string>()};
            if (raw)
                cat.push_back("--raw");
            const ProcessResult read = qra(cat);
            ASSERT_EQ(read.exit_status, 0) << read.err;
            EXPECT_EQ(shown.at(record["file"].get<std::string>()), read.out)
                << record["key"].get<std::string>();
        }
        // The next seed mounts on the same folder, which must be an empty one again by then.
        qra_ok({"unmount", "{dir}/mnt"});
        EXPECT_FALSE(mounted_on(at("mnt")));
    }
}

INSTANTIATE_TEST_SUITE_P(DataAndRaw, QraMountForms, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("Raw") : std::string("Data");
                         });

// A failure comes back as text, such as "<errno 61>" for ENODATA on Linux, so a comparison that
// fails shows the cause and a test can expect a certain error. A value longer than the buffer
// gives ERANGE in the same way. The value is cut by the returned size, as attributes carry no
// closing zero byte.
std::string attribute(const fs::path& path, const char* name) {
    char value[4096];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return fmt::format("<errno {}>", errno);
    return {value, static_cast<std::size_t>(size)};
}

TEST_F(QraMount, EachFileSaysInExtendedAttributesWhatQraWhichSays) {
    write_content(4);
    mount();
    std::istringstream manifest(file_text(at("mnt/.qra-manifest.jsonl")));
    std::size_t files = 0;
    for (std::string line; std::getline(manifest, line);) {
        const auto record = nlohmann::json::parse(line);
        if (!record.contains("file"))
            continue;
        const std::string key = record["key"].get<std::string>();
        SCOPED_TRACE(key);
        const fs::path file = at("mnt") / record["file"].get<std::string>();
        const ProcessResult which = qra({"which", "--json", "{dir}/content", key});
        ASSERT_EQ(which.exit_status, 0) << which.err;
        const auto winner = nlohmann::json::parse(which.out)["winner"];
        EXPECT_EQ(attribute(file, "user.qra.key"), key);
        EXPECT_EQ(attribute(file, "user.qra.archive"), winner["archive_name"].get<std::string>());
        EXPECT_EQ(attribute(file, "user.qra.position"),
                  std::to_string(winner["position"].get<int>()));
        EXPECT_EQ(attribute(file, "user.qra.state"), winner["state"].get<std::string>());
        EXPECT_EQ(attribute(file, "user.qra.reason"), winner["reason"].get<std::string>());
        EXPECT_EQ(attribute(file, "user.qra.stored_size"),
                  std::to_string(winner["stored_size"].get<std::uint64_t>()));
        // The attribute holds the flags as a decimal number, in which bit 1 is compressed and bit
        // 4 is fallback: a value of 5 means both. If the attribute is missing, stoi throws on the
        // "<errno ...>" text and the test fails here.
        const int flags = std::stoi(attribute(file, "user.qra.flags"));
        EXPECT_EQ((flags & 1) != 0, winner["compressed"].get<bool>());
        EXPECT_EQ((flags & 4) != 0, winner["fallback"].get<bool>());
        char names[1024];
        const ssize_t listed = ::listxattr(file.c_str(), names, sizeof names);
        ASSERT_GT(listed, 0);
        // listxattr returns the names one after another, each closed by a zero byte. The literal
        // writes those between the names, and sizeof counts its own closing one as the last.
        // Building the string with an explicit length keeps it from ending at the first zero. The
        // order of the names is checked too.
        static constexpr char kNames[] = "user.qra.key\0user.qra.archive\0user.qra.position\0"
                                         "user.qra.state\0user.qra.reason\0user.qra.flags\0"
                                         "user.qra.stored_size";
        EXPECT_EQ(std::string(names, static_cast<std::size_t>(listed)),
                  std::string(kNames, sizeof kNames));
        ++files;
    }
    // Without this count, a manifest with no file records would pass the loop above with nothing
    // checked.
    EXPECT_EQ(files, served_keys().size());
    EXPECT_EQ(attribute(at("mnt/eor"), "user.qra.key"), fmt::format("<errno {}>", ENODATA));
}

TEST_F(QraMount, CopiesHoldsEachArchivesOwnTreeWithTheStateOfEveryCopy) {
    write_content(11);
    mount();
    // Not listed in the root, which lists exactly what extract writes, but found by its name.
    for (const auto& entry : fs::directory_iterator(at("mnt")))
        EXPECT_NE(entry.path().filename(), ".copies");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(at("mnt/.copies")))
        names.push_back(entry.path().filename().string());
    // Folder order is not defined, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content_0000.qra", "content_0001.qra",
                                               "content_0002.qra"}));
    std::size_t shadowed = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // What the client reads from that archive alone.
        qra_ok({"extract", "{dir}/content/" + name, "{dir}/alone_" + name});
        auto alone = tree_of(at("alone_" + name));
        // The stream takes its own copy of the manifest, so the entry can then be erased. It has
        // to go before the comparison, as an archive's folder under .copies holds no manifest.
        std::istringstream manifest(alone.at(".qra-manifest.jsonl"));
        alone.erase(".qra-manifest.jsonl");
        EXPECT_EQ(tree_of(at("mnt/.copies/" + name)), alone);
        for (std::string line; std::getline(manifest, line);) {
            const auto record = nlohmann::json::parse(line);
            if (!record.contains("file"))
                continue;
            const std::string key = record["key"].get<std::string>();
            const fs::path file = at("mnt/.copies/" + name) / record["file"].get<std::string>();
            const ProcessResult which = qra({"which", "--json", "{dir}/content", key});
            ASSERT_EQ(which.exit_status, 0) << which.err;
            const auto copies = nlohmann::json::parse(which.out)["copies"];
            const std::string position = attribute(file, "user.qra.position");
            bool found = false;
            // A key can have several copies, so the one this file serves is found by position,
            // stored size and state together, and its reason is compared after that. The loop does
            // not stop at a match: if two copies agree on all three, both must give the same
            // reason. With no match, `found` stays false and the key is reported.
            for (const auto& copy : copies)
                if (std::to_string(copy["position"].get<int>()) == position &&
                    std::to_string(copy["stored_size"].get<std::uint64_t>()) ==
                        attribute(file, "user.qra.stored_size") &&
                    copy["state"].get<std::string>() == attribute(file, "user.qra.state")) {
                    EXPECT_EQ(attribute(file, "user.qra.reason"),
                              copy["reason"].get<std::string>());
                    found = true;
                }
            EXPECT_TRUE(found) << key;
            EXPECT_EQ(attribute(file, "user.qra.archive"), name);
            if (attribute(file, "user.qra.state") != "wins")
                ++shadowed;
        }
    }
    // The fixture hides copies, and .copies shows them.
    EXPECT_GT(shadowed, 0U);
}

TEST_F(QraMount, EveryKindOfWriteFailsWithEROFS) {
    write_content(5);
    mount();
    // Whichever file the folder lists first will do, but there must be one: seed 5 has to put
    // eor/cell into at least one archive.
    const fs::path file =
        at("mnt/eor/cell") / fs::directory_iterator(at("mnt/eor/cell"))->path().filename();
    const std::string f = file.string();
    const std::string d = at("mnt/eor").string();
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"open for writing", [&] { return ::open(f.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return ::open(f.c_str(), O_RDWR); }},
        {"truncate on open", [&] { return ::open(f.c_str(), O_RDONLY | O_TRUNC); }},
        {"create", [&] { return ::open((d + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"truncate", [&] { return ::truncate(f.c_str(), 0); }},
        {"unlink", [&] { return ::unlink(f.c_str()); }},
        {"rename", [&] { return ::rename(f.c_str(), (d + "/moved").c_str()); }},
        {"mkdir", [&] { return ::mkdir((d + "/made").c_str(), 0755); }},
        {"rmdir", [&] { return ::rmdir(at("mnt/eor/cell").c_str()); }},
        {"chmod", [&] { return ::chmod(f.c_str(), 0600); }},
        {"chown", [&] { return ::chown(f.c_str(), 1, 1); }},
        {"symlink", [&] { return ::symlink("x", (d + "/link").c_str()); }},
        {"link", [&] { return ::link(f.c_str(), (d + "/hard").c_str()); }},
        {"mknod", [&] { return ::mknod((d + "/fifo").c_str(), S_IFIFO | 0644, 0); }},
        {"setxattr", [&] { return ::setxattr(f.c_str(), "user.qra.key", "x", 1, 0); }},
        {"removexattr", [&] { return ::removexattr(f.c_str(), "user.qra.key"); }},
        {"utimes", [&] { return ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A call that succeeds leaves errno as it was, so the EROFS of the case before could
        // otherwise pass for this one's.
        errno = 0;
        const int result = c.call();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EROFS);
    }
    // Nothing changed.
    EXPECT_FALSE(fs::exists(d + "/new"));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(QraMount, ADamagedPayloadStatsNormallyAndFailsItsReadsAloneWithEIO) {
    write_content(6, true);
    // The mount runs in the foreground here so that its standard error is captured in
    // `served.err`, where the log line is looked for once the run has ended.
    test_support::ProcessOptions run = options();
    run.env["QRA_LOG"] = "error";
    bool checked = false;
    run.while_running = [&](int pid) {
        // Waits up to five seconds, 500 rounds of 10 ms. If the mount never appears, the checks
        // below fail but SIGTERM is still sent, so the run does not hang.
        for (int i = 0; i < 500 && !mounted_on(at("mnt")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const fs::path broken = at("mnt/eor/broken/00000001");
        struct stat st {};
        EXPECT_EQ(::stat(broken.c_str(), &st), 0);
        // The size is that of the decoded data, 500 bytes, although 64 bytes are stored and they
        // do not decode: stat does not depend on the payload being good.
        EXPECT_EQ(st.st_size, 500);
        // The second round shows that a failed read is not remembered as content, and it gives the
        // log a chance to repeat itself, which the check at the end rules out.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = ::open(broken.c_str(), O_RDONLY);
            EXPECT_GE(fd, 0);
            char buffer[600];
            errno = 0;
            EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
            EXPECT_EQ(errno, EIO);
            ::close(fd);
        }
        EXPECT_EQ(file_text(at("mnt/eor/broken/00000002")), std::string(10, 'y'));
        checked = true;
        ::kill(pid, SIGTERM);
    };
    const ProcessResult served = qra({"mount", "--foreground", "{dir}/content", "{dir}/mnt"}, run);
    EXPECT_TRUE(checked);
    EXPECT_EQ(served.exit_status, 0) << served.err;
    // Logged once, with the reader's error.
    const std::string logged =
        in_dir("failed to read eor/broken:0x00000001 from {dir}/content/content_0003.qra: ");
    const std::size_t at_first = served.err.find(logged);
    EXPECT_NE(at_first, std::string::npos) << served.err;
    // The search goes on one character past the first match. If there was none, npos + 1 wraps
    // round to 0 and this check passes, but the one before it has already failed.
    EXPECT_EQ(served.err.find(logged, at_first + 1), std::string::npos) << served.err;
}

TEST_F(QraMount, AReplacedArchiveFailsTheReadsOfItsFilesWithEIO) {
    write_content(7);
    mount({"--cache-size", "0"});
    // A file that the first archive serves.
    std::istringstream manifest(file_text(at("mnt/.qra-manifest.jsonl")));
    std::string victim;
    std::string other;
    for (std::string line; std::getline(manifest, line);) {
        const auto record = nlohmann::json::parse(line);
        if (!record.contains("file"))
            continue;
        // Takes the first file served from content_0000.qra and the first served from another
        // archive. Both must exist, or one half of the test would have nothing to read.
        if (record["archive"] == "content_0000.qra" && victim.empty())
            victim = record["file"].get<std::string>();
        else if (record["archive"] != "content_0000.qra" && other.empty())
            other = record["file"].get<std::string>();
    }
    ASSERT_FALSE(victim.empty());
    ASSERT_FALSE(other.empty());
    // Another file under the archive's name, in its place.
    const Bytes replacement = layered_content(99, false)[0];
    // Written beside the archive and then renamed over it: the name now leads to a different file,
    // while the original stays unchanged for a process that holds it open. Writing to the old name
    // directly could change that same file instead.
    dir_.write("content/replacement.qra", replacement);
    fs::rename(at("content/replacement.qra"), at("content/content_0000.qra"));
    const int fd = ::open(at("mnt/" + victim).c_str(), O_RDONLY);
    // The open has to succeed: the replacement is reported by the read, not by the open.
    ASSERT_GE(fd, 0);
    char buffer[64];
    errno = 0;
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    // The other archives' files are read as before.
    EXPECT_EQ(file_text(at("mnt/" + other)), [&] {
        // This extract runs after the replacement, so it reads the new first archive as well.
        // Seeds 7 and 99 must leave `other` won by the same copy as before; check that when
        // changing either, or the two sides differ for a reason that has nothing to do with the
        // mount.
        const ProcessResult extracted = qra({"extract", "{dir}/content", "{dir}/tree"});
        return file_text(at("tree/" + other));
    }());
    qra_ok({"unmount", "{dir}/mnt"});
}

TEST_F(QraMount, SixteenThreadsReadingAtOnceReadWhatExtractWrites) {
    write_content(8);
    mount({"--threads", "4", "--cache-size", "1500"});
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    const auto written = tree_of(at("tree"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; ++t)
        readers.emplace_back([&, t] {
            int i = 0;
            // Thread i % 16 reads file i, so no file is left out, and each third file is read by
            // all sixteen at once. Counting from 1, file 5 is read by thread 5 alone and file 6 by
            // all of them. The threads share `written` without changing it and count mismatches in
            // an atomic.
            for (const auto& [relative, bytes] : written)
                if (++i % 16 == t || i % 3 == 0)
                    if (file_text(at("mnt") / relative) != bytes)
                        ++wrong;
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(QraMount, SigtermEndsAForegroundMountAndLeavesNothingMounted) {
    write_content(9);
    test_support::ProcessOptions run = options();
    std::atomic<bool> seen{false};
    run.while_running = [&](int pid) {
        for (int i = 0; i < 500 && !mounted_on(at("mnt")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The signal is sent after the mount has been seen and has answered a lookup, so the test
        // ends a mount that serves, not one still starting.
        seen = mounted_on(at("mnt")) && fs::exists(at("mnt/.qra-manifest.jsonl"));
        ::kill(pid, SIGTERM);
    };
    const ProcessResult served = qra({"mount", "--foreground", "{dir}/content", "{dir}/mnt"}, run);
    EXPECT_TRUE(seen);
    EXPECT_EQ(served.exit_status, 0) << served.err;
    EXPECT_THAT(served.out, testing::StartsWith(in_dir("mounted {dir}/content on {dir}/mnt: ")));
    // Checked before TearDown, which would unmount by itself and hide a mount that the process had
    // left behind.
    EXPECT_FALSE(mounted_on(at("mnt")));
}

TEST_F(QraMount, AMountThatCannotBeMadeFailsWithTheReasonAndMountsNothing) {
    write_content(10);
    // Serves two cases: it makes {dir}/full a folder that is not empty, and it is itself the mount
    // point that is not a folder.
    dir_.write("full/file", Bytes{1});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"mount", "{dir}/content", "{dir}/full"},
         "Error: failed to mount on {dir}/full\n\nCaused by:\n    the mount point is not an empty "
         "folder\n"},
        {{"mount", "{dir}/content", "{dir}/none"},
         "Error: failed to mount on {dir}/none\n\nCaused by:\n    No such file or directory (os "
         "error 2)\n"},
        {{"mount", "{dir}/content", "{dir}/full/file"},
         "Error: failed to mount on {dir}/full/file\n\nCaused by:\n    Not a directory (os error "
         "20)\n"},
        {{"unmount", "{dir}/full"},
         "Error: failed to unmount {dir}/full\n\nCaused by:\n    not a mount point\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = qra(c.args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, in_dir(c.err));
        EXPECT_FALSE(mounted_on(at("full")));
    }
    // Here the mount point is good and the content is missing, so the failure comes from opening
    // the archives.
    const ProcessResult unreadable = qra({"mount", "{dir}/missing", "{dir}/mnt"});
    EXPECT_EQ(unreadable.exit_status, 1);
    EXPECT_THAT(unreadable.err, testing::StartsWith("Error: failed to open QRA"));
    EXPECT_FALSE(mounted_on(at("mnt")));
}

// Under every limit on its address space, the mount starts and serves, or fails with a report
// and leaves nothing mounted: never a signal, never a mount that does not serve.
TEST_F(QraMount, UnderEveryAddressSpaceLimitTheMountServesOrFailsWithNothingMounted) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    write_content(12);
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    const auto written = tree_of(at("tree"));
    bool served = false;
    bool refused = false;
    // The limits start where the program can just start. Below that, a run would fail before it
    // reached any of the mount's own code and would say nothing about it.
    const unsigned long least = test_support::least_address_space_to_start(QRA_PATH, options());
    // Tries 21 limits, 8 MiB apart: from a least of 40 they would be 40, 48 and so on up to 200.
    // The range must include limits that are too small and limits that are enough, as the test
    // ends by requiring both outcomes.
    for (unsigned long megabytes = least; megabytes <= least + 160; megabytes += 8) {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB");
        test_support::ProcessOptions limited = options();
        // The shift turns MiB into bytes. The limit applies to the mount command; the extract
        // above and the unmount below run with the usual options.
        limited.address_space_limit = megabytes << 20;
        const ProcessResult result =
            qra({"mount", "--threads", "2", "{dir}/content", "{dir}/mnt"}, limited);
        EXPECT_EQ(result.signal, 0);
        // An exit status of 0 has to mean a mount that works, so the whole tree is read back and
        // compared. It is then unmounted, to leave the folder free for the next limit.
        if (result.exit_status == 0) {
            EXPECT_TRUE(mounted_on(at("mnt")));
            EXPECT_EQ(tree_of(at("mnt")), written);
            qra_ok({"unmount", "{dir}/mnt"});
            served = true;
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_THAT(result.err, testing::StartsWith("Error: "));
            EXPECT_EQ(result.out, "");
            refused = true;
        }
        // After a failed run the mount gets up to a second to go away. After a successful one
        // there is no waiting, as the unmount has already returned.
        for (int i = 0; i < 100 && mounted_on(at("mnt")) && result.exit_status != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(mounted_on(at("mnt")));
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(refused);
}

} // namespace
} // namespace quellmar::tools
