// SPDX-License-Identifier: MIT
// Runs the real qra binary's digests: every line's digest is what sha256sum, `b2sum -l 256`
// and xxh128sum say of `qra cat` of the key, the root is the documented digest of the list,
// sha256sum checks an extracted tree with the lines of --format sha256sum, --check and diff
// find what changed, and a damaged payload or a list cut short or edited fails the run.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::file_text;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;
using test_support::run_process;

// QRA_PATH is a preprocessor definition, so the binary under test is fixed when the test is
// compiled.
const fs::path kQra = QRA_PATH;

// Runs the binary to its end and hands back its exit status, stdout and stderr unjudged. Several
// tests want a failure, so each caller has to check the status itself.
test_support::ProcessResult qra(const std::vector<std::string>& args) {
    return run_process(kQra, args, test_support::child_options());
}

// The first word of what `tool` prints for `file`; empty when the tool is not installed.
std::string tool_digest(const std::string& tool, const std::vector<std::string>& options,
                        const fs::path& file) {
    // Only /usr/bin is searched, not PATH. Callers must look for the program there first, because
    // the empty string returned for an absent tool would otherwise end up in the expected text and
    // fail the comparison.
    const fs::path program = fs::path("/usr/bin") / tool;
    if (!fs::exists(program))
        return {};
    std::vector<std::string> args = options;
    args.push_back(file.string());
    const auto result = run_process(program, args, test_support::child_options());
    // An EXPECT rather than an ASSERT, because gtest's fatal assertions return without a value and
    // so do not compile in a function that returns a string.
    EXPECT_EQ(result.exit_status, 0) << tool << ": " << result.err;
    // The tools print the digest, then spaces, then the file name, so the text before the first
    // space is the bare hex.
    return result.out.substr(0, result.out.find(' '));
}

// The newlines are dropped, and a last line without one reads like any other, so a test that cares
// how the output ends must compare the whole text. Empty text gives an empty vector, on which
// front() and back() are undefined.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Splits on runs of whitespace, so the two spaces of a sha256sum line part the digest from the
// path just as a single space does. A path that holds a space would come apart into several
// fields.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// Three archives of random layers: keys that several hold, compressed and stored payloads,
// fallback marks, data of 0 to 3000 random bytes.
void write_random_content(const fs::path& dir, unsigned seed) {
    // The raw output of mt19937 is fixed by the C++ standard, unlike that of the library's
    // distributions, so the plain remainders below give the same archives for a seed on every
    // platform. Adding, removing or reordering a random() call changes all the content drawn after
    // it.
    std::mt19937 random(seed);
    const std::vector<std::string> labels = {"eor/cell", "eor/portal", "eor/text"};
    for (const char* name : {"a.qra", "b.qra", "c.qra"}) {
        QraBuilder builder;
        for (const std::string& label : labels) {
            QraTestNamespace ns{.label = label};
            for (std::uint32_t id = 1; id <= 12; ++id) {
                // Each archive leaves out about a third of the ids, drawn separately, so the same
                // key often turns up in two or three archives and one of them has to win.
                if (random() % 3 == 0)
                    continue;
                // The remainder can be 0, so empty files can occur. Code that needs a byte to work
                // on has to look for a file that has one.
                test_support::Bytes data(random() % 3000);
                for (auto& byte : data)
                    byte = static_cast<std::uint8_t>(random() % 7); // compressible
                ns.entries.push_back({.file_id = id,
                                      .data = std::move(data),
                                      .compressed = random() % 2 == 0,
                                      .fallback = random() % 5 == 0});
            }
            builder.namespaces.push_back(std::move(ns));
        }
        test_support::TempDir scratch;
        const fs::path written = scratch.write("x", builder.build());
        fs::create_directories(dir);
        // copy_file throws when the target exists, so each call needs a directory that does not
        // hold these three names yet.
        fs::copy_file(written, dir / name);
    }
}

// The name serves twice: as the value given to --algorithm and as the prefix of every digest in
// the list. The options go before the file on the tool's command line.
struct Algorithm {
    std::string name;
    std::string tool;
    std::vector<std::string> tool_options;
};

// b2sum makes 512-bit digests unless told otherwise, hence its -l 256; the other two tools need no
// options.
const std::vector<Algorithm> kAlgorithms = {
    {"sha256", "sha256sum", {}},
    {"blake2b-256", "b2sum", {"-l", "256"}},
    {"xxh128", "xxh128sum", {}},
};

TEST(QraDigest, EveryLineIsTheToolsDigestOfCatAndTheRootIsTheListsDocumentedDigest) {
    const test_support::TempDir dir;
    const fs::path content = dir.path() / "content";
    write_random_content(content, 38);
    // The served keys in listing order, their winners, and the bytes that cat writes.
    struct Served {
        std::string key;
        std::string archive;
        fs::path data;
    };
    std::vector<Served> served;
    const auto listing = qra({"ls", content.string(), "--json"});
    ASSERT_EQ(listing.exit_status, 0) << listing.err;
    // Rows without a key field are passed over, since only a key can be handed to cat.
    for (const std::string& line : lines_of(listing.out)) {
        const auto row = nlohmann::json::parse(line);
        if (!row.contains("key"))
            continue;
        // The data files are numbered because a key such as eor/cell:0x00000002 holds a slash and
        // cannot be a plain file name. The number is the size of served before the push below, so
        // the first file is data0 and no two share a name.
        Served key{.key = row["key"].get<std::string>(),
                   .archive = row["archive_name"].get<std::string>(),
                   .data = dir.path() / fmt::format("data{}", served.size())};
        const auto cat = qra({"cat", content.string(), key.key, "-o", key.data.string()});
        ASSERT_EQ(cat.exit_status, 0) << cat.err;
        served.push_back(std::move(key));
    }
    // Guards against an empty pass: with few or no keys the comparison below would prove little.
    // Three labels of twelve ids allow 36 keys at most.
    ASSERT_GT(served.size(), 20U);
    for (const Algorithm& algorithm : kAlgorithms) {
        SCOPED_TRACE(algorithm.name);
        // Only this algorithm is passed over. GTEST_SKIP would return from the whole test and
        // leave the algorithms after it unchecked.
        if (!fs::exists(fs::path("/usr/bin") / algorithm.tool)) {
            std::cout << "skipped " << algorithm.name << ": " << algorithm.tool
                      << " is not installed\n";
            continue;
        }
        const auto result = qra({"digest", content.string(), "--algorithm", algorithm.name});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The list, and the root from its definition: the digest of "ALGORITHM:HEX SIZE KEY\n"
        // for each key, each part found here without the list's help.
        std::string expected = "qra-digest-list 1 " + algorithm.name + "\n";
        std::string covered;
        std::uint64_t bytes = 0;
        for (const Served& key : served) {
            const std::string line =
                fmt::format("{}:{} {} {}", algorithm.name,
                            tool_digest(algorithm.tool, algorithm.tool_options, key.data),
                            fs::file_size(key.data), key.key);
            // The list line ends with the archive name, but the line under the root does not. That
            // is why the same data in a renamed archive keeps its root, as the archive_renamed
            // case expects.
            expected += line + " " + key.archive + "\n";
            covered += line + "\n";
            bytes += fs::file_size(key.data);
        }
        const fs::path covered_file = dir.path() / "covered";
        // The stream is a temporary that dies at the end of this statement, which flushes and
        // closes the file before the tool reads it. Opening it truncates, so each algorithm's text
        // replaces the one before.
        std::ofstream(covered_file, std::ios::binary) << covered;
        expected += fmt::format("root {}:{} {} {}\n", algorithm.name,
                                tool_digest(algorithm.tool, algorithm.tool_options, covered_file),
                                served.size(), bytes);
        // Comparing the whole output also pins the order of the keys, which must be that of ls,
        // and the newline at the end.
        EXPECT_EQ(result.out, expected);
    }
}

TEST(QraDigest, ListsMadeWithOneWorkerOrSevenAreTheSame) {
    const test_support::TempDir dir;
    const fs::path content = dir.path() / "content";
    write_random_content(content, 7);
    const auto one = qra({"digest", content.string(), "--jobs", "1"});
    const auto seven = qra({"digest", content.string(), "-j", "7"});
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(seven.exit_status, 0);
    // Without this, two runs that both printed nothing would count as equal.
    EXPECT_GT(lines_of(one.out).size(), 10U);
    EXPECT_EQ(one.out, seven.out);
}

TEST(QraDigest, Sha256sumChecksTheExtractedTreeAndFailsItWithOneByteChanged) {
    if (!fs::exists("/usr/bin/sha256sum") || !fs::exists("/bin/sh"))
        GTEST_SKIP() << "sha256sum is not installed";
    const test_support::TempDir dir;
    const fs::path content = dir.path() / "content";
    write_random_content(content, 5);
    const fs::path tree = dir.path() / "tree";
    // The paths in the sums are relative to the extracted tree, so the tree must come from the
    // same content as the sums.
    ASSERT_EQ(qra({"extract", content.string(), tree.string()}).exit_status, 0);
    const auto sums = qra({"digest", content.string(), "--format", "sha256sum"});
    ASSERT_EQ(sums.exit_status, 0) << sums.err;
    const fs::path sums_file = dir.path() / "sums";
    std::ofstream(sums_file, std::ios::binary) << sums.out;
    const auto check = [&] {
        // The script's arguments follow it: "sh" becomes $0, the tree $1 and the sums file $2, so
        // the paths need no quoting of their own. The cd makes the relative paths resolve, and
        // --quiet drops the OK lines, so a full match prints nothing.
        return run_process("/bin/sh",
                           {"-c", "cd \"$1\" && sha256sum -c --quiet \"$2\"", "sh", tree.string(),
                            sums_file.string()},
                           test_support::child_options());
    };
    const auto passed = check();
    EXPECT_EQ(passed.exit_status, 0) << passed.out << passed.err;
    EXPECT_EQ(passed.out, "");
    // One byte of the first file with data, changed.
    const auto first = fields_of(lines_of(sums.out).front());
    // The loop below takes the second field of a line as its path, so a line must split into
    // exactly two.
    ASSERT_EQ(first.size(), 2U);
    fs::path changed;
    for (const std::string& line : lines_of(sums.out)) {
        const fs::path file = tree / fields_of(line)[1];
        // An empty file has no byte to change, so the search goes on to the first file that has
        // one.
        if (fs::file_size(file) > 0) {
            changed = file;
            break;
        }
    }
    ASSERT_FALSE(changed.empty());
    std::string bytes = file_text(changed);
    // The exclusive or flips one bit, so the byte is sure to differ while the size stays the same.
    // The content's bytes are 0 to 6, so a 5, for example, becomes 37.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    std::ofstream(changed, std::ios::binary | std::ios::trunc) << bytes;
    const auto failed = check();
    EXPECT_EQ(failed.exit_status, 1);
    // Only the changed file may be named. The tool's closing warning about mismatches goes to
    // stderr and so does not show up here.
    EXPECT_EQ(failed.out, fs::relative(changed, tree).string() + ": FAILED\n");
}

// A small content and its variants, each one change away from it.
struct Variant {
    // Read only to name the test cases; write_variant does not use it.
    std::string name = "base";
    std::string archive = "a.qra";
    std::string two = "two";      // eor/cell:2's data
    bool with_three = true;       // eor/cell:3
    bool with_four = false;       // eor/cell:4
    bool one_is_fallback = false; // eor/cell:1, which no other archive holds
};

// The default variant holds four keys of 3, 3, 5 and 5 bytes, 16 in all. The expected summaries
// and the refusal messages quote these figures, so changing a payload or a key here means updating
// them too.
void write_variant(const fs::path& dir, const Variant& variant) {
    std::vector<QraTestEntry> entries = {
        {.file_id = 1, .data = bytes_of("one"), .fallback = variant.one_is_fallback},
        {.file_id = 2, .data = bytes_of(variant.two), .compressed = true}};
    if (variant.with_three)
        entries.push_back({.file_id = 3, .data = bytes_of("three")});
    if (variant.with_four)
        entries.push_back({.file_id = 4, .data = bytes_of("four")});
    const auto image =
        QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)},
                                  {.label = "eor/text",
                                   .entries = {{.file_id = 7,
                                                .data = bytes_of("seven"),
                                                .compressed = true}}}}}
            .build();
    fs::create_directories(dir);
    test_support::TempDir scratch;
    // Throws if the directory already holds an archive of this name, so every variant gets a
    // directory of its own.
    fs::copy_file(scratch.write("x", image), dir / variant.archive);
}

struct CheckCase {
    Variant variant;
    std::string rows; // what --check writes before the root lines
    std::string summary;
    // Expected of both --check and diff: 0 when every key has the same bytes, 3 when something was
    // added, removed or changed. The test also takes 0 to mean that the two roots must be equal.
    int status = 0;
    // diff's rows of the base's list against the variant's (header and summary left out)
    std::string diff_rows;
};

class QraDigestCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(QraDigestCheck, FindsWhatChangedAndTheRootsAgreeOnlyWhenNothingDid) {
    const test_support::TempDir dir;
    // The base's list is the old side and the variant the new one, which sets the direction of the
    // rows: a key that only the variant holds is "added".
    write_variant(dir.path() / "base", Variant{});
    write_variant(dir.path() / "variant", GetParam().variant);
    const auto list = qra({"digest", (dir.path() / "base").string()});
    ASSERT_EQ(list.exit_status, 0) << list.err;
    const fs::path list_file = dir.path() / "base.digests";
    std::ofstream(list_file, std::ios::binary) << list.out;

    const auto check =
        qra({"digest", "--check", list_file.string(), (dir.path() / "variant").string()});
    EXPECT_EQ(check.exit_status, GetParam().status) << check.err;
    EXPECT_EQ(check.err, "");
    const auto lines = lines_of(check.out);
    // The output ends with the list root, the content root and the summary. With fewer lines the
    // size() - 3 below would wrap around.
    ASSERT_GE(lines.size(), 3U);
    std::string rows;
    for (std::size_t i = 0; i + 3 < lines.size(); ++i)
        rows += lines[i] + "\n";
    EXPECT_EQ(rows, GetParam().rows);
    const std::string list_root = lines[lines.size() - 3];
    const std::string content_root = lines[lines.size() - 2];
    // In the list's last line, "root " takes 5 characters and the digest 71: "sha256:" plus 64 hex
    // digits. The tail from " (" on is copied from the output itself, so this line does not test
    // it.
    EXPECT_EQ(list_root, "list root:    " + lines_of(list.out).back().substr(5, 71) +
                             list_root.substr(list_root.find(" (")));
    // Both labels are padded to 14 characters, so cutting them off leaves only the values to
    // compare. They must agree exactly when the expected status is 0.
    EXPECT_EQ(list_root.substr(14) == content_root.substr(14), GetParam().status == 0)
        << list_root << "\n"
        << content_root;
    EXPECT_EQ(lines.back(), GetParam().summary);

    // The same comparison from the two lists alone, and from the list and the content.
    const auto variant_list = qra({"digest", (dir.path() / "variant").string()});
    const fs::path variant_file = dir.path() / "variant.digests";
    std::ofstream(variant_file, std::ios::binary) << variant_list.out;
    // diff takes a list or a content directory as its new side, and both must give the same rows
    // and status.
    for (const fs::path& new_side : {variant_file, dir.path() / "variant"}) {
        const auto diff = qra({"diff", list_file.string(), new_side.string()});
        EXPECT_EQ(diff.exit_status, GetParam().status) << diff.err;
        const auto diff_lines = lines_of(diff.out);
        ASSERT_GE(diff_lines.size(), 2U);
        std::string diff_rows;
        // The first line is the header and the last the summary. The bound is written as i + 1 so
        // that nothing is subtracted from an unsigned size.
        for (std::size_t i = 1; i + 1 < diff_lines.size(); ++i)
            diff_rows += diff_lines[i] + "\n";
        EXPECT_EQ(diff_rows, GetParam().diff_rows) << new_side;
    }
}

// "TWO" keeps the size of 3, so only the data is reported, while "twos" is one byte longer and
// reports both. The base's four keys are always accounted for: unchanged, changed and removed add
// up to 4, and an added key comes on top. A move between archives shows in diff alone and leaves
// the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Changes, QraDigestCheck,
    testing::Values(CheckCase{{.name = "unchanged"},
                              "",
                              "0 added, 0 removed, 0 changed, 0 not checked; 4 unchanged",
                              0,
                              ""},
                    CheckCase{{.name = "payload_changed", .two = "TWO"},
                              "changed  eor/cell:0x00000002  data\n",
                              "0 added, 0 removed, 1 changed, 0 not checked; 3 unchanged",
                              3,
                              "changed     eor/cell:0x00000002  a.qra  a.qra  data\n"},
                    CheckCase{{.name = "size_changed", .two = "twos"},
                              "changed  eor/cell:0x00000002  size 3 -> 4, data\n",
                              "0 added, 0 removed, 1 changed, 0 not checked; 3 unchanged",
                              3,
                              "changed     eor/cell:0x00000002  a.qra  a.qra  size 3 -> 4, data\n"},
                    CheckCase{{.name = "key_removed", .with_three = false},
                              "removed  eor/cell:0x00000003\n",
                              "0 added, 1 removed, 0 changed, 0 not checked; 3 unchanged",
                              3,
                              "removed     eor/cell:0x00000003  a.qra  -\n"},
                    CheckCase{{.name = "key_added", .with_four = true},
                              "added    eor/cell:0x00000004\n",
                              "1 added, 0 removed, 0 changed, 0 not checked; 4 unchanged",
                              3,
                              "added       eor/cell:0x00000004  -      a.qra\n"},
                    // The list holds no flags: the key is still served, with the same bytes.
                    CheckCase{{.name = "fallback_flipped", .one_is_fallback = true},
                              "",
                              "0 added, 0 removed, 0 changed, 0 not checked; 4 unchanged",
                              0,
                              ""},
                    // The root does not cover archive names: a repack into another archive matches.
                    CheckCase{{.name = "archive_renamed", .archive = "z.qra"},
                              "",
                              "0 added, 0 removed, 0 changed, 0 not checked; 4 unchanged",
                              0,
                              "moved       eor/cell:0x00000001  a.qra  z.qra  archive\n"
                              "moved       eor/cell:0x00000002  a.qra  z.qra  archive\n"
                              "moved       eor/cell:0x00000003  a.qra  z.qra  archive\n"
                              "moved       eor/text:0x00000007  a.qra  z.qra  archive\n"}),
    [](const testing::TestParamInfo<CheckCase>& case_info) {
        // gtest makes this part of the test's name, so each name must be unique and keep to
        // letters, digits and underscores.
        return case_info.param.variant.name;
    });

TEST(QraDigest, DamagedPayloadGetsNoLineNoRootAndStatusOne) {
    const test_support::TempDir dir;
    // File 3 is marked compressed, but its payload is plain text that cannot be expanded. File 2
    // in the same archive stays readable, which shows that one bad payload does not cost the
    // others their lines.
    const fs::path path =
        dir.write("damaged/a.qra",
                  QraBuilder{.namespaces = {{.label = "eor/cell",
                                             .entries = {{.file_id = 2, .data = bytes_of("fine")},
                                                         {.file_id = 3,
                                                          .data = bytes_of("whatever"),
                                                          .compressed = true,
                                                          .payload = bytes_of("garbage!")}}}}}
                      .build());
    const auto result = qra({"digest", path.parent_path().string()});
    EXPECT_EQ(result.exit_status, 1);
    // The readable key keeps its line, with the digest of the four bytes of "fine", but no root
    // follows. --check refuses a list without a root line as cut short, so this partial output
    // cannot pass for a whole list.
    EXPECT_EQ(result.out, "qra-digest-list 1 sha256\n"
                          "sha256:d14a58bae804a2b80b5b76a010239c88ffca1fc7951a90f8e9131beda1e23c1b "
                          "4 eor/cell:0x00000002 a.qra\n");
    EXPECT_EQ(result.err,
              "Error: failed to read eor/cell:0x00000003 from " + path.string() +
                  ", so no digest was written for it\n\nCaused by:\n    Failed to recover "
                  "compressed file 00000003\n");
    const auto json = qra({"digest", path.parent_path().string(), "--json"});
    EXPECT_EQ(json.exit_status, 1);
    // Unlike the text form, JSON still ends with a closing line; its root is null and it counts
    // the keys that could not be read.
    const auto summary = nlohmann::json::parse(lines_of(json.out).back());
    EXPECT_TRUE(summary["root"].is_null());
    EXPECT_EQ(summary["unreadable"], 1);
}

TEST(QraDigest, JsonCarriesTheListsFactsAndCheckItsDifferences) {
    const test_support::TempDir dir;
    write_variant(dir.path() / "base", Variant{});
    write_variant(dir.path() / "variant", Variant{.two = "TWO"});
    const std::string base = (dir.path() / "base").string();
    const auto list = qra({"digest", base});
    const auto json = qra({"digest", base, "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const auto list_lines = lines_of(list.out);
    const auto json_lines = lines_of(json.out);
    // The text list has six lines here, a header, four keys and the root, and the JSON has five.
    // JSON line i therefore pairs with list line i + 1, and the last JSON line, the summary, is
    // compared on its own.
    ASSERT_EQ(json_lines.size(), list_lines.size() - 1); // no header line
    for (std::size_t i = 0; i + 1 < json_lines.size(); ++i) {
        const auto object = nlohmann::json::parse(json_lines[i]);
        const auto fields = fields_of(list_lines[i + 1]);
        EXPECT_EQ(object["schema"], 1);
        EXPECT_EQ(object["type"], "digest");
        EXPECT_EQ(object["digest"], fields[0]);
        EXPECT_EQ(object["size"], std::stoul(fields[1]));
        EXPECT_EQ(object["key"], fields[2]);
        EXPECT_EQ(object["archive_name"], fields[3]);
        EXPECT_EQ(object["algorithm"], "sha256");
        // The part after the colon, 0x00000001 for eor/cell:0x00000001.
        EXPECT_EQ(object["id_hex"], fields[2].substr(fields[2].find(':') + 1));
    }
    const auto summary = nlohmann::json::parse(json_lines.back());
    EXPECT_EQ(summary["type"], "summary");
    // Puts the summary's root, key count and byte count back together as the list's root line,
    // here "root", the digest, 4 and 16.
    EXPECT_EQ("root " + summary["root"].get<std::string>() + " " +
                  std::to_string(summary["keys"].get<int>()) + " " +
                  std::to_string(summary["bytes"].get<int>()),
              list_lines.back());

    const fs::path list_file = dir.path() / "base.digests";
    std::ofstream(list_file, std::ios::binary) << list.out;
    const auto check =
        qra({"digest", "--check", list_file.string(), (dir.path() / "variant").string(), "--json"});
    EXPECT_EQ(check.exit_status, 3);
    const auto check_lines = lines_of(check.out);
    // One line for the key that differs and one for the summary; the three unchanged keys get
    // none.
    ASSERT_EQ(check_lines.size(), 2U) << check.out;
    const auto difference = nlohmann::json::parse(check_lines[0]);
    EXPECT_EQ(difference["change"], "changed");
    EXPECT_EQ(difference["key"], "eor/cell:0x00000002");
    EXPECT_EQ(difference["size_changed"], false);
    EXPECT_EQ(difference["data_changed"], true);
    // Index 0 is the header and 1 is eor/cell:1, so 2 is the line of eor/cell:2, the key whose
    // data differs.
    EXPECT_EQ(difference["old"]["digest"], fields_of(list_lines[2])[0]);
    const auto check_summary = nlohmann::json::parse(check_lines[1]);
    EXPECT_EQ(check_summary["changed"], 1);
    EXPECT_EQ(check_summary["matches"], false);
    EXPECT_EQ(check_summary["list_root"], summary["root"]);
    EXPECT_NE(check_summary["content_root"], summary["root"]);
}

TEST(QraDigest, AListThatIsNoRegularFileIsRefusedWithoutWaitingOnIt) {
    const test_support::TempDir dir;
    write_variant(dir.path() / "base", Variant{});
    // Opening a fifo to read normally blocks until something opens it to write, and nothing here
    // does. The kind of file has to be found out before such an open, or the run would hang
    // instead of failing.
    for (const auto kind : {test_support::SpecialFile::fifo, test_support::SpecialFile::socket,
                            test_support::SpecialFile::character_device}) {
        const fs::path list = dir.path() / std::string(test_support::special_file_name(kind));
        test_support::make_special_file(list, kind);
        const auto result =
            qra({"digest", "--check", list.string(), (dir.path() / "base").string()});
        EXPECT_EQ(result.exit_status, 1) << list;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: refusing the digest list " + list.string() +
                                  "\n\nCaused by:\n    it is not a regular file, and a list is "
                                  "read whole before it is used\n");
    }
    // A directory too.
    const auto folder =
        qra({"digest", "--check", dir.path().string(), (dir.path() / "base").string()});
    EXPECT_EQ(folder.exit_status, 1);
    EXPECT_EQ(folder.err, "Error: refusing the digest list " + dir.path().string() +
                              "\n\nCaused by:\n    it is not a regular file, and a list is read "
                              "whole before it is used\n");
}

struct RefusalCase {
    const char* name;
    // A plain function pointer, so the lambdas given for it cannot capture anything.
    std::string (*edit)(const std::string& list);
    // May hold {root}, filled in with the unedited list's root, and {other}, which marks text the
    // test does not work out.
    std::string cause; // the report's cause line
};

class QraDigestListRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(QraDigestListRefusal, CheckAndDiffRefuseTheListBeforeWritingAnything) {
    const test_support::TempDir dir;
    write_variant(dir.path() / "base", Variant{});
    const auto list = qra({"digest", (dir.path() / "base").string()});
    ASSERT_EQ(list.exit_status, 0);
    const fs::path edited = dir.path() / "edited.digests";
    std::ofstream(edited, std::ios::binary) << GetParam().edit(list.out);
    const std::string report =
        "Error: refusing the digest list " + edited.string() + "\n\nCaused by:\n    ";
    // Both commands must give the same report, and stdout must stay empty, so the list is judged
    // as a whole before the first row goes out.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"digest", "--check", edited.string(),
                                   (dir.path() / "base").string()},
          std::vector<std::string>{"diff", edited.string(), (dir.path() / "base").string()}}) {
        const auto result = qra(args);
        // A refusal is 1, kept apart from the 3 that means differences were found.
        EXPECT_EQ(result.exit_status, 1) << args[0];
        EXPECT_EQ(result.out, "");
        const std::string cause = test_support::with_placeholders(
            GetParam().cause, {{"{root}", lines_of(list.out).back().substr(5, 71)}});
        // The root of the edited lines is not known here, so only the text before and after it is
        // compared. The 7 is the length of "{other}".
        if (const std::size_t other = cause.find("{other}"); other != std::string::npos) {
            EXPECT_EQ(result.err.substr(0, report.size() + other), report + cause.substr(0, other))
                << args[0];
            EXPECT_TRUE(result.err.ends_with(cause.substr(other + 7) + "\n")) << result.err;
        } else {
            EXPECT_EQ(result.err, report + cause + "\n") << args[0];
        }
    }
}

std::string without_last_line(const std::string& list) {
    // Searching from size() - 2 steps over the final newline and finds the one before the last
    // line, which is kept: "a\nb\n" gives "a\n". The text must be at least two characters long.
    return list.substr(0, list.rfind('\n', list.size() - 2) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, QraDigestListRefusal,
    testing::Values(
        RefusalCase{"cut_in_a_line",
                    [](const std::string& list) { return list.substr(0, list.size() - 20); },
                    "line 6: the list ends in the middle of a line: it was cut short"},
        RefusalCase{"without_root", without_last_line,
                    "it ends after line 5 without its root line: it was cut short"},
        RefusalCase{"digest_edited",
                    [](const std::string& list) {
                        std::string edited = list;
                        // Ten past the header's newline is the third hex digit of the first key,
                        // after the seven characters of "sha256:". Swapping one digit for another
                        // leaves the line well formed, so only the root can give the edit away.
                        const std::size_t at = edited.find('\n') + 10;
                        edited[at] = edited[at] == '0' ? '1' : '0';
                        return edited;
                    },
                    "line 6: the root line says {root}, and the lines above it give {other}: the "
                    "list was edited"},
        RefusalCase{"line_removed",
                    [](const std::string& list) {
                        const std::size_t second = list.find('\n') + 1;
                        return list.substr(0, second) + list.substr(list.find('\n', second) + 1);
                    },
                    "line 5: the root line counts 4 keys of 16 bytes, and the lines above it "
                    "hold 3 of 13: the list was cut short or edited"},
        RefusalCase{"lines_swapped",
                    [](const std::string& list) {
                        const auto lines = lines_of(list);
                        return lines[0] + "\n" + lines[2] + "\n" + lines[1] + "\n" + lines[3] +
                               "\n" + lines[4] + "\n" + lines[5] + "\n";
                    },
                    "line 3: the key does not sort after the one before it: the lines were "
                    "reordered or repeated"},
        RefusalCase{"later_version",
                    [](const std::string& list) {
                        // Only the header is replaced; the keys and the root stay valid, so the
                        // version number alone must cause the refusal.
                        return "qra-digest-list 2 sha256" + list.substr(list.find('\n'));
                    },
                    "line 1: the list is of format 2, which this qra does not read (it reads "
                    "format 1): it was written by a later version"},
        RefusalCase{"text_after_root", [](const std::string& list) { return list + "more\n"; },
                    "line 7: there is more after the root line"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::tools
