// SPDX-License-Identifier: MIT
// Runs the real qra binary on archives built here: exact text for a few runs of each verb,
// the rest read back from --json with a real JSON parser.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/run_case.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

// The macro QRA_PATH has to be defined when this file is compiled. The helper qra() starts this
// binary, and so does the one test that calls run_process directly, so what is tested is the built
// program with its real output streams and exit status.
const fs::path kQra = QRA_PATH;

// Leaves payload unset, so what gets stored follows from data and the compressed flag; a test that
// wants other stored bytes assigns payload afterwards, as the broken entry does. The two flags
// show up as c and f in the FLAGS column of ls.
QraTestEntry entry(std::uint32_t id, std::string_view data, bool compressed = false,
                   bool fallback = false) {
    return {.file_id = id, .data = bytes_of(data), .compressed = compressed, .fallback = fallback};
}

// content/: a.qra (3 namespaces, mounted first), b.qra (2), c.qra (1, a duplicate id) and
// junk.qra, which is not an archive.
//   eor/cell:1    a
//   eor/cell:2    a, shadowing b
//   eor/cell:9    c twice: the lookup of its span 0..2 meets position 1 first
//   eor/portal:0x0E000007  a fallback copy, then b unmarked
//   eor/portal:0x0E000008  b, a fallback copy
//   eor/text:5    a
void write_content(const test_support::TempDir& dir) {
    // The order of entries fixes the index positions the tests expect: eor/cell takes 0 and 1,
    // eor/portal 2 and eor/text 3. Hence which prints INDEX 2 for the portal copy and the info
    // test expects first_index 2. The four payloads hold 8 + 10 + 19 + 4 = 41 stored bytes, where
    // 19 is the zstd frame of the ten bytes "old portal".
    dir.write("content/a.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {entry(1, "cell one"), entry(2, "cell two a")}},
                                        {.label = "eor/portal",
                                         .entries = {entry(0x0E000007, "old portal", true, true)}},
                                        {.label = "eor/text", .entries = {entry(5, "text")}}}}
                  .build());
    // Two overlaps with a.qra that resolve in opposite ways: eor/cell:2 is unmarked in both, so
    // the archive mounted first wins, while the portal copy in a.qra is a fallback and yields to
    // the unmarked one here. 0x0E000008 is marked as a fallback too, but it is the sole copy and
    // is therefore served. Stored bytes: 10 + 19 + 5 = 34.
    dir.write("content/b.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {entry(2, "cell two b")}},
                                        {.label = "eor/portal",
                                         .entries = {entry(0x0E000007, "new portal", true),
                                                     entry(0x0E000008, "spare", false, true)}}}}
                  .build());
    // The two copies of id 9 differ in length, 10 and 11 bytes, so SIZE alone tells which one ls
    // found. With them the payloads start at offsets 24, 34 and 45, the values ls --long prints.
    // The 24 stored bytes here bring content/ to 41 + 34 + 24 = 99, the total verify reports.
    dir.write("content/c.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {entry(9, "nine first"),
                                                     entry(9, "nine second"), entry(10, "ten")}}}}
                  .build());
    // Fourteen bytes, fewer than the 24 that come before the first payload in the built archives,
    // which fits the error "failed to fill whole buffer". Verbs treat the file differently: ls
    // skips it and exits with 0, info reports it and exits with 1, verify counts it as an error
    // and exits with 3.
    dir.write("content/junk.qra", bytes_of("not an archive"));
    // An entry whose compressed payload is no zstd frame.
    QraTestEntry broken = entry(3, "whatever", true);
    // Replaces the stored bytes while the entry still counts as compressed. A zstd frame starts
    // with a fixed magic number, which this text lacks, so decoding fails at once. The text is
    // eight bytes long, and the expected "8 bytes stored" depends on that length.
    broken.payload = bytes_of("garbage!");
    // The damage is in the payload alone: header and index stay well formed, so the archive opens,
    // verify --fast finds nothing, and cat or a full verify fails when it decodes the entry.
    dir.write("corrupt/bad.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {broken}}}}.build());
    // Payloads side by side, two entries sharing one, and the broken one among them.
    QraBuilder shared{.namespaces = {{.label = "eor/cell",
                                      .entries = {entry(1, "shared"), entry(2, "shared"), broken,
                                                  entry(4, "fine")}}}};
    // Points the second entry at the first one's payload, so the offset has to be set before
    // build() below. The second payload keeps its place: the first is at 24..30, the second at
    // 30..36, and the broken one still starts at 36, as verify prints. All four entries are
    // checked, 6 + 6 + 8 + 4 = 24 bytes, but the shared payload is read once, which leaves 18
    // bytes read.
    shared.namespaces[0].entries[1].offset = shared.image().entries[0].offset;
    dir.write("shared/s.qra", shared.build());
    // content/ patched: eor/cell:1 rewritten at the same size, eor/cell:3 added, c.qra and
    // eor/text dropped.
    dir.write("patched/a.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {entry(1, "cell ONE"), entry(2, "cell two a")}},
                                        {.label = "eor/portal",
                                         .entries = {entry(0x0E000007, "old portal", true, true)}}}}
                  .build());
    // Id 3 is held by no archive in content/, so diff calls it added. Of the seven keys served
    // from content/, three are gone in patched/ and four remain; without --content all four count
    // as unchanged, since "cell ONE" is as long as "cell one". Comparing the data moves that key
    // to changed and leaves three.
    dir.write(
        "patched/b.qra",
        QraBuilder{.namespaces = {{.label = "eor/cell",
                                   .entries = {entry(2, "cell two b"), entry(3, "new three")}},
                                  {.label = "eor/portal",
                                   .entries = {entry(0x0E000007, "new portal", true),
                                               entry(0x0E000008, "spare", false, true)}}}}
            .build());
    // content/ with c.qra under another name: the same keys, two of them served by d.qra.
    std::filesystem::create_directory(dir.path() / "renamed");
    // copy_file does not create directories, so renamed/ has to exist before the loop. The first
    // element is spelled std::pair because the type of the list is deduced from it; the bare
    // braces after it have no type of their own. The new name still sorts after b.qra, so the
    // mount order is kept and the two keys of c.qra differ by archive name alone. Diff exits with
    // 3 for them, but with 0 once --content shows equal data.
    for (const auto& [from, to] :
         {std::pair{"a.qra", "a.qra"}, {"b.qra", "b.qra"}, {"c.qra", "d.qra"}})
        std::filesystem::copy_file(dir.path() / "content" / from, dir.path() / "renamed" / to);
    // A row of every kind between kinds/old and kinds/new: eor/cell:1 moved, 2 changed in
    // size, 3 removed, 4 added.
    dir.write("kinds/old/a.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {entry(1, "one"), entry(2, "two"),
                                                     entry(3, "three")}}}}
                  .build());
    // The archive is named b.qra here and a.qra in kinds/old, so a key present on both sides
    // changes its archive as well. That alone makes id 1 a moved row. Id 2 also grows from 3 to 4
    // bytes and is listed as changed, with both reasons: "size 3 -> 4, archive".
    dir.write("kinds/new/b.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {entry(1, "one"), entry(2, "TWO!"),
                                                     entry(4, "four")}}}}
                  .build());
    // The same file in two archives: stored in one, compressed in the other.
    dir.write("twins/x.qra",
              QraBuilder{.namespaces = {{.label = "eor/text", .entries = {entry(1, "same text")}}}}
                  .build());
    // The copies of id 1 differ as stored, 9 plain bytes against an 18-byte frame, yet conflicts
    // must call them identical, so the comparison has to be of decoded data. x.qra is mounted
    // first and wins, hence the 18 bytes "shipped for nothing" are those of the copy here. Id 2 is
    // in one archive and must not be counted as a conflict.
    dir.write("twins/y.qra", QraBuilder{.namespaces = {{.label = "eor/text",
                                                        .entries = {entry(1, "same text", true),
                                                                    entry(2, "only here")}}}}
                                 .build());
}

// The tree is built once per test suite and shared by its tests, so a test must not alter the
// archives in it. A test that writes uses a directory of its own, or a new name directly under
// {dir}, a level that no run scans as a whole.
class Qra : public testing::Test {
protected:
    // GoogleTest calls this once before the first test of a suite. The cases of QraRuns are
    // created earlier than that, when the path is not known yet, which is why their texts carry
    // {dir} instead of a real path.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        write_content(*dir_);
    }
    // Qra and QraRuns are separate suites that share this one pointer. GoogleTest runs them one
    // after the other, so each deletes its own tree before the next builds another, and the null
    // keeps a stale pointer from surviving in between.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // No logging variables unless a test sets them; the sanitizers' settings kept.
    static ProcessOptions options(bool quiet = true) {
        ProcessOptions options = test_support::child_options();
        // Runs over content/ skip junk.qra and warn about it on stderr by default. With logging
        // off, stderr holds just the command's own errors, so a case can demand an exact text,
        // often an empty one.
        if (quiet)
            options.env["QRA_LOG"] = "off";
        return options;
    }

    // Serves for arguments and for expected texts alike, so both sides name the same directory. It
    // dereferences dir_ and is therefore usable from SetUpTestSuite to TearDownTestSuite, not in
    // static initialisers or in the parameter list of QraRuns.
    static std::string in_dir(std::string_view text) {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_->path().string()}});
    }

    // Takes the arguments by value because it expands {dir} in them in place; the caller's list,
    // such as the one in a RunCase, keeps its placeholder. The default options are built anew for
    // each call and are the quiet ones, so a test about warnings has to pass options(false).
    static ProcessResult qra(std::vector<std::string> args,
                             ProcessOptions run_options = options()) {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kQra, args, run_options);
    }

    // Expects one complete JSON value per line. A value spread over several lines, a blank line or
    // stray text makes json::parse throw, which fails the test. Empty output gives an empty vector
    // rather than an error, so callers check the size before they index.
    static std::vector<json> json_lines(const std::string& text) {
        std::vector<json> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line));
        return lines;
    }

    // Static because the suite-level hooks are static and the tests of a suite share the tree.
    // Null before the first suite and between suites.
    static test_support::TempDir* dir_;
};

test_support::TempDir* Qra::dir_ = nullptr;

using test_support::RunCase;

// Joins the shared tree and helpers of Qra with a RunCase parameter. It is a suite of its own, so
// the hooks inherited from Qra run for it separately and it works on a fresh tree.
class QraRuns : public Qra, public testing::WithParamInterface<RunCase> {};

TEST_P(QraRuns, PrintsExactlyThis) {
    // in_dir is handed over as a function because the expected texts in the case hold {dir} as
    // well and need the same expansion as the arguments.
    test_support::expect_run(qra(GetParam().args), GetParam(), in_dir);
}

// Each case gives a name, the arguments, the exact stdout, the exact stderr and the exit status.
// Status 0 is success; 1 means the work itself failed, as with an unreadable entry or a path that
// resolves to nothing; 2 means the command line was rejected; 3 means the command ran but the
// answer is negative: a key is not served, verify found errors, diff found differences or
// --fail-on matched. Column widths follow the longest cell, so a changed label or state can shift
// whole expected tables.
INSTANTIATE_TEST_SUITE_P(
    Verbs, QraRuns,
    testing::Values(
        RunCase{"ls",
                {"ls", "{dir}/content"},
                "NAMESPACE   ID                SIZE      STORED  FLAGS  ARCHIVE\n"
                "eor/cell    0x00000001           8           8  --     a.qra\n"
                "eor/cell    0x00000002          10          10  --     a.qra\n"
                "eor/cell    0x00000009          11          11  --     c.qra\n"
                "eor/cell    0x0000000A           3           3  --     c.qra\n"
                "eor/portal  0x0E000007          10          19  c-     b.qra\n"
                "eor/portal  0x0E000008           5           5  -f     b.qra\n"
                "eor/text    0x00000005           4           4  --     a.qra\n",
                "",
                0},
        RunCase{"ls_all_shadowed",
                {"ls", "{dir}/content", "--all", "--shadowed"},
                "NAMESPACE   ID                SIZE      STORED  FLAGS  STATE                  "
                "ARCHIVE\n"
                "eor/cell    0x00000002          10          10  --     wins                   "
                "a.qra\n"
                "eor/cell    0x00000002          10          10  --     shadowed               "
                "b.qra\n"
                "eor/portal  0x0E000007          10          19  cf     unused fallback        "
                "a.qra\n"
                "eor/portal  0x0E000007          10          19  c-     wins                   "
                "b.qra\n",
                "",
                0},
        RunCase{
            "ls_all_duplicates_long",
            {"ls", "{dir}/content", "--all", "--long", "--namespace", "eor/cell", "--id", "9..0xA"},
            "NAMESPACE   ID                SIZE      STORED  FLAGS  STATE                  TYPE"
            "        STORAGE                OFFSET  ARCHIVE\n"
            "eor/cell    0x00000009          10          10  --     unreachable duplicate  "
            "0x00000000        0                    24  c.qra\n"
            "eor/cell    0x00000009          11          11  --     wins                   "
            "0x00000000        0                    34  c.qra\n"
            "eor/cell    0x0000000A           3           3  --     wins                   "
            "0x00000000        0                    45  c.qra\n",
            "",
            0},
        RunCase{"which",
                {"which", "{dir}/content", "eor/portal:0x0e000007", "eor/cell:4"},
                "eor/portal:0x0E000007  served by b.qra (position 2)\n"
                "  POSITION  ARCHIVE  INDEX  SIZE  STORED  FLAGS  STATE            REASON\n"
                "  1         a.qra        2    10      19  cf     unused fallback  fallback copy "
                "unused: an unmarked copy exists\n"
                "  2         b.qra        1    10      19  c-     wins             first unmarked "
                "copy in mount order\n"
                "\n"
                "eor/cell:0x00000004  not served: no mounted archive holds it\n",
                "",
                3},
        RunCase{
            "cat_winner", {"cat", "{dir}/content", "eor/portal:0x0E000007"}, "new portal", "", 0},
        RunCase{"cat_shadowed_copy_from_its_archive",
                {"cat", "{dir}/content", "eor/cell:2", "--from", "b.qra"},
                "cell two b",
                "",
                0},
        RunCase{"cat_unserved_key",
                {"cat", "{dir}/content", "eor/cell:4"},
                "",
                "Error: no archive mounted from {dir}/content serves eor/cell:0x00000004\n",
                3},
        RunCase{"cat_corrupt_entry",
                {"cat", "{dir}/corrupt/bad.qra", "eor/cell:3"},
                "",
                "Error: failed to read eor/cell:0x00000003 from {dir}/corrupt/bad.qra\n\nCaused "
                "by:\n    Failed to recover compressed file 00000003\n",
                1},
        RunCase{"malformed_key",
                {"which", "{dir}/content", "eor/cell:0xZZ"},
                "",
                "error: invalid value 'eor/cell:0xZZ' for '<KEY>...': invalid file id '0xZZ': "
                "expected 0x and 1 to 8 hexadecimal digits, or a decimal number up to "
                "4294967295\n\nFor more information, try '--help'.\n",
                2},
        RunCase{"rejected_label",
                {"cat", "{dir}/content", ":7"},
                "",
                "error: invalid value ':7' for '<KEY>': Invalid namespace: namespace label cannot "
                "be empty\n\nFor more information, try '--help'.\n",
                2},
        RunCase{"unknown_verb",
                {"wich", "{dir}/content"},
                "",
                "error: unrecognized subcommand 'wich'\n\n  tip: a similar subcommand exists: "
                "'which'\n\nUsage: qra <COMMAND>\n\nFor more information, try '--help'.\n",
                2},
        RunCase{"verify",
                {"verify", "{dir}/content"},
                "{dir}/content/c.qra: error: eor/cell:0x00000009 (index position 1): id "
                "0x00000009 repeats the entry before it: only one of the copies is reachable\n"
                "{dir}/content/junk.qra: error: IO error: failed to fill whole buffer\n"
                "checked 4 archives (1 failed to open), 10 entries: 2 errors, 0 warnings; 99 "
                "bytes checked, 99 bytes read, 20 bytes decompressed\n",
                "",
                3},
        RunCase{"verify_damaged_payload",
                {"verify", "{dir}/corrupt/bad", "--jobs", "1"},
                "{dir}/corrupt/bad.qra: error: eor/cell:0x00000003 (index position 0): Failed to "
                "recover compressed file 00000003: Unknown frame descriptor (payload at offset 24, "
                "8 bytes stored)\n"
                "checked 1 archive (0 failed to open), 1 entry: 1 error, 0 warnings; 8 bytes "
                "checked, 8 bytes read, 0 bytes decompressed\n",
                "",
                3},
        RunCase{"verify_damage_among_neighbouring_payloads",
                {"verify", "{dir}/shared", "--jobs", "1"},
                "{dir}/shared/s.qra: error: eor/cell:0x00000003 (index position 2): Failed to "
                "recover compressed file 00000003: Unknown frame descriptor (payload at offset 36, "
                "8 bytes stored)\n"
                "checked 1 archive (0 failed to open), 4 entries: 1 error, 0 warnings; 24 bytes "
                "checked, 18 bytes read, 0 bytes decompressed\n",
                "",
                3},
        RunCase{"verify_fast_reads_no_payload",
                {"verify", "{dir}/corrupt", "--fast"},
                "checked 1 archive (0 failed to open), 1 entry: 0 errors, 0 warnings; 0 bytes "
                "checked, 0 bytes read, 0 bytes decompressed\n",
                "",
                0},
        RunCase{"verify_no_jobs",
                {"verify", "{dir}/content", "--jobs", "0"},
                "",
                "error: invalid value '0' for '--jobs <N>': the number of jobs must be between 1 "
                "and 1024\n\nFor more information, try '--help'.\n",
                2},
        RunCase{"verify_unresolvable_path",
                {"verify", "{dir}/content", "{dir}/nowhere"},
                "",
                "Error: Could not resolve an QRA archive from {dir}/nowhere.\n",
                1},
        RunCase{"conflicts",
                {"conflicts", "{dir}/content"},
                "KEY                    WINNER  HIDDEN  STATE\n"
                "eor/cell:0x00000002    a.qra   b.qra   shadowed\n"
                "eor/portal:0x0E000007  b.qra   a.qra   unused fallback\n"
                "2 keys held by more than one archive, 2 hidden copies\n",
                "",
                0},
        RunCase{"conflicts_content",
                {"conflicts", "{dir}/content", "--content", "--fail-on", "shadowed"},
                "KEY                    WINNER  HIDDEN  STATE                  CONTENT\n"
                "eor/cell:0x00000002    a.qra   b.qra   shadowed               differs\n"
                "eor/portal:0x0E000007  b.qra   a.qra   unused fallback        differs\n"
                "2 keys held by more than one archive, 2 hidden copies; 0 identical copies (0 "
                "stored bytes shipped for nothing), 2 differing, 0 unreadable\n",
                "",
                3},
        RunCase{"conflicts_identical_copies",
                {"conflicts", "{dir}/twins", "--fail-on", "differing"},
                "KEY                  WINNER  HIDDEN  STATE                  CONTENT\n"
                "eor/text:0x00000001  x.qra   y.qra   shadowed               identical\n"
                "1 key held by more than one archive, 1 hidden copy; 1 identical copy (18 stored "
                "bytes shipped for nothing), 0 differing, 0 unreadable\n",
                "",
                0},
        RunCase{"conflicts_bad_fail_on",
                {"conflicts", "{dir}/content", "--fail-on", "all"},
                "",
                "error: invalid value 'all' for '--fail-on <WHAT>': expected 'shadowed' or "
                "'differing'\n\nFor more information, try '--help'.\n",
                2},
        RunCase{"diff",
                {"diff", "{dir}/content", "{dir}/patched"},
                "CHANGE      KEY                    OLD    NEW    WHAT\n"
                "added       eor/cell:0x00000003    -      b.qra\n"
                "removed     eor/cell:0x00000009    c.qra  -\n"
                "removed     eor/cell:0x0000000A    c.qra  -\n"
                "removed     eor/text:0x00000005    a.qra  -\n"
                "1 added, 3 removed, 0 changed, 0 served by another archive, 0 not compared; 4 "
                "unchanged\n",
                "",
                3},
        RunCase{"diff_content",
                {"diff", "{dir}/content", "{dir}/patched", "--content"},
                "CHANGE      KEY                    OLD    NEW    WHAT\n"
                "changed     eor/cell:0x00000001    a.qra  a.qra  data\n"
                "added       eor/cell:0x00000003    -      b.qra\n"
                "removed     eor/cell:0x00000009    c.qra  -\n"
                "removed     eor/cell:0x0000000A    c.qra  -\n"
                "removed     eor/text:0x00000005    a.qra  -\n"
                "1 added, 3 removed, 1 changed, 0 served by another archive, 0 not compared; 3 "
                "unchanged\n",
                "",
                3},
        RunCase{"diff_same_content",
                {"diff", "{dir}/content", "{dir}/content", "--content"},
                "CHANGE      KEY                    OLD    NEW    WHAT\n"
                "0 added, 0 removed, 0 changed, 0 served by another archive, 0 not compared; 7 "
                "unchanged\n",
                "",
                0},
        // The same bytes from an archive of another name: listed, and no difference to the
        // client once the data is compared.
        RunCase{"diff_content_moved_only",
                {"diff", "{dir}/content", "{dir}/renamed", "--content"},
                "CHANGE      KEY                    OLD    NEW    WHAT\n"
                "moved       eor/cell:0x00000009    c.qra  d.qra  archive\n"
                "moved       eor/cell:0x0000000A    c.qra  d.qra  archive\n"
                "0 added, 0 removed, 0 changed, 2 served by another archive, 0 not compared; 5 "
                "unchanged\n",
                "",
                0},
        RunCase{"diff_moved_without_content",
                {"diff", "{dir}/content", "{dir}/renamed"},
                "CHANGE      KEY                    OLD    NEW    WHAT\n"
                "moved       eor/cell:0x00000009    c.qra  d.qra  archive\n"
                "moved       eor/cell:0x0000000A    c.qra  d.qra  archive\n"
                "0 added, 0 removed, 0 changed, 2 served by another archive, 0 not compared; 5 "
                "unchanged\n",
                "",
                3},
        RunCase{"diff_every_kind",
                {"diff", "{dir}/kinds/old", "{dir}/kinds/new"},
                "CHANGE      KEY                  OLD    NEW    WHAT\n"
                "moved       eor/cell:0x00000001  a.qra  b.qra  archive\n"
                "changed     eor/cell:0x00000002  a.qra  b.qra  size 3 -> 4, archive\n"
                "removed     eor/cell:0x00000003  a.qra  -\n"
                "added       eor/cell:0x00000004  -      b.qra\n"
                "1 added, 1 removed, 1 changed, 1 served by another archive, 0 not compared; 0 "
                "unchanged\n",
                "",
                3},
        // The filters choose the rows; the summary and the status stay the whole comparison's.
        RunCase{"diff_only_moved",
                {"diff", "{dir}/kinds/old", "{dir}/kinds/new", "--only", "moved"},
                "CHANGE      KEY                  OLD    NEW    WHAT\n"
                "moved       eor/cell:0x00000001  a.qra  b.qra  archive\n"
                "1 added, 1 removed, 1 changed, 1 served by another archive, 0 not compared; 0 "
                "unchanged\n",
                "",
                3},
        RunCase{"diff_only_kinds_listed_and_repeated",
                {"diff", "{dir}/kinds/old", "{dir}/kinds/new", "--only", "added,removed", "--only",
                 "changed"},
                "CHANGE      KEY                  OLD    NEW    WHAT\n"
                "changed     eor/cell:0x00000002  a.qra  b.qra  size 3 -> 4, archive\n"
                "removed     eor/cell:0x00000003  a.qra  -\n"
                "added       eor/cell:0x00000004  -      b.qra\n"
                "1 added, 1 removed, 1 changed, 1 served by another archive, 0 not compared; 0 "
                "unchanged\n",
                "",
                3},
        RunCase{"diff_only_a_kind_that_is_not_there",
                {"diff", "{dir}/kinds/old", "{dir}/kinds/new", "--only", "unreadable"},
                "CHANGE      KEY                  OLD    NEW    WHAT\n"
                "1 added, 1 removed, 1 changed, 1 served by another archive, 0 not compared; 0 "
                "unchanged\n",
                "",
                3},
        RunCase{
            "diff_name_only",
            {"diff", "{dir}/kinds/old", "{dir}/kinds/new", "--name-only", "--only", "moved,added"},
            "eor/cell:0x00000001\n"
            "eor/cell:0x00000004\n"
            "1 added, 1 removed, 1 changed, 1 served by another archive, 0 not compared; 0 "
            "unchanged\n",
            "",
            3},
        RunCase{"diff_only_a_kind_that_is_none",
                {"diff", "{dir}/kinds/old", "{dir}/kinds/new", "--only", "added,renamed"},
                "",
                "error: invalid value 'added,renamed' for '--only <KINDS>': expected kinds of "
                "rows separated by commas: added, removed, changed, moved, unreadable\n\nFor "
                "more information, try '--help'.\n",
                2},
        RunCase{"diff_only_with_a_patch",
                {"diff", "{dir}/kinds/old", "{dir}/kinds/new", "--only", "added", "--patch",
                 "{dir}/kinds/old/0.qra"},
                "",
                "error: the argument '--only <KINDS>' cannot be used with '--patch <FILE>'\n\n"
                "Usage: qra diff [OPTIONS] <OLD> <NEW>\n\nFor more information, try "
                "'--help'.\n",
                2},
        RunCase{"unmountable_path",
                {"ls", "{dir}/nowhere"},
                "",
                "Error: failed to open QRA path {dir}/nowhere\n\nCaused by:\n    Could not resolve "
                "an QRA archive from {dir}/nowhere.\n",
                1}),
    test_support::CaseName());

TEST_F(Qra, InfoShowsEachArchiveAndGoesOnPastADamagedOne) {
    // The damaged archive stands between two good ones, so output for b shows that info carried
    // on. The last argument lacks its extension and has to resolve to b.qra, and the archives come
    // out in the order given, not by name.
    const auto result =
        qra({"info", "{dir}/content/c.qra", "{dir}/content/junk.qra", "{dir}/content/b"});
    // The sections lie end to end, which lets the numbers be checked by hand. For c.qra: payloads
    // from 24, plus 24 bytes, end at 48; 44 bytes of metadata end at 92; three index entries of 60
    // bytes end at 272, the file length. For b.qra: 24 + 34 = 58, + 84 = 142, + 180 = 322. Its
    // decompressed total is 10 + 10 + 5 = 25, against 34 stored.
    EXPECT_EQ(result.out, in_dir("{dir}/content/c.qra\n"
                                 "  file length      272 bytes\n"
                                 "  header           QRA version 2, 3 entries, index offset 92, "
                                 "metadata size 44\n"
                                 "  metadata block   48..92 (44 bytes)\n"
                                 "  index            92..272 (180 bytes)\n"
                                 "  after index      0 bytes\n"
                                 "  namespaces       1\n"
                                 "    eor/cell  first          0  count          3\n"
                                 "  entries          3: 3 stored, 0 compressed, 0 fallback\n"
                                 "  stored bytes     24 bytes\n"
                                 "  decompressed     24 bytes (as the entries claim)\n"
                                 "\n"
                                 "{dir}/content/b.qra\n"
                                 "  file length      322 bytes\n"
                                 "  header           QRA version 2, 3 entries, index offset 142, "
                                 "metadata size 84\n"
                                 "  metadata block   58..142 (84 bytes)\n"
                                 "  index            142..322 (180 bytes)\n"
                                 "  after index      0 bytes\n"
                                 "  namespaces       2\n"
                                 "    eor/cell    first          0  count          1\n"
                                 "    eor/portal  first          1  count          2\n"
                                 "  entries          3: 2 stored, 1 compressed, 1 fallback\n"
                                 "  stored bytes     34 bytes\n"
                                 "  decompressed     25 bytes (as the entries claim)\n"));
    // A chain of two causes is numbered from 0, while the single cause in the cat_corrupt_entry
    // case has no number. Both forms are part of the exact text.
    EXPECT_EQ(result.err, in_dir("Error: failed to open QRA archive {dir}/content/junk.qra\n\n"
                                 "Caused by:\n    0: IO error: failed to fill whole buffer\n"
                                 "    1: failed to fill whole buffer\n"));
    // One archive that does not open decides the status, even though the other two were described
    // in full.
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(Qra, InfoJsonDescribesHeaderSpansAndCounts) {
    // Given a directory, info describes each archive in it, the damaged one included, where ls
    // would skip it.
    const auto result = qra({"info", "--json", "{dir}/content"});
    const auto lines = json_lines(result.out);
    // An ASSERT rather than an EXPECT, because the checks below index up to lines[3] and must not
    // run on a shorter vector.
    ASSERT_EQ(lines.size(), 4u); // a, b, c and junk, by name
    EXPECT_EQ(lines[0]["schema"], 1);
    EXPECT_EQ(lines[0]["archive"], in_dir("{dir}/content/a.qra"));
    EXPECT_EQ(lines[0]["header"]["entry_count"], 4);
    EXPECT_EQ(lines[0]["namespaces"].size(), 3u);
    EXPECT_EQ(lines[0]["namespaces"][1]["namespace"], "eor/portal");
    EXPECT_EQ(lines[0]["namespaces"][1]["first_index"], 2);
    EXPECT_EQ(lines[0]["entries"]["compressed"], 1);
    EXPECT_EQ(lines[0]["entries"]["fallback"], 1);
    EXPECT_EQ(lines[0]["bytes_after_index"], 0);
    EXPECT_EQ(lines[1]["entries"]["total"], 3);
    // In JSON mode the failure is an object on stdout in the archive's own place, so a reader gets
    // one line for each archive and tells them apart by the "error" field.
    EXPECT_EQ(lines[3]["archive"], in_dir("{dir}/content/junk.qra"));
    EXPECT_EQ(lines[3]["error"], "IO error: failed to fill whole buffer");
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(Qra, LsJsonHasOneObjectPerCopyWithIdsAsNumberAndHex) {
    const auto result = qra({"ls", "--json", "--all", "{dir}/content"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const auto lines = json_lines(result.out);
    // One line per stored copy: 4 from a.qra, 3 from b.qra and 3 from c.qra. junk.qra adds none
    // and does not disturb the status.
    ASSERT_EQ(lines.size(), 10u);
    for (const json& line : lines)
        EXPECT_EQ(line["schema"], 1);
    const json& fallback = lines[6]; // eor/portal:0x0E000007 in a.qra
    EXPECT_EQ(fallback["namespace"], "eor/portal");
    EXPECT_EQ(fallback["id"], 0x0E000007);
    EXPECT_EQ(fallback["id_hex"], "0x0E000007");
    EXPECT_EQ(fallback["archive"], in_dir("{dir}/content/a.qra"));
    EXPECT_EQ(fallback["position"], 1);
    EXPECT_EQ(fallback["state"], "unused fallback");
    EXPECT_EQ(fallback["compressed"], true);
    EXPECT_EQ(fallback["fallback"], true);
    EXPECT_EQ(lines[7]["state"], "wins");
    EXPECT_EQ(lines[7]["position"], 2);
    EXPECT_EQ(lines[7]["archives_holding"], 2);
}

TEST_F(Qra, WhichJsonNamesWinnerCopiesAndReasons) {
    const auto result =
        qra({"which", "--json", "{dir}/content", "eor/cell:2", "eor/cell:9", "eor/text:6"});
    // Two of the three keys are served, but a single unserved one is enough for status 3. The
    // lines still follow the order of the arguments.
    EXPECT_EQ(result.exit_status, 3);
    const auto lines = json_lines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["key"], "eor/cell:0x00000002");
    EXPECT_EQ(lines[0]["served"], true);
    EXPECT_EQ(lines[0]["winner"]["archive"], in_dir("{dir}/content/a.qra"));
    // Copies are listed in mount order, so index 1 is the copy in b.qra, and its reason names the
    // archive that hides it.
    EXPECT_EQ(lines[0]["copies"][1]["reason"], "shadowed by a.qra (position 1)");
    EXPECT_EQ(lines[1]["copies"][0]["state"], "unreachable duplicate");
    // Both copies of id 9 sit in one archive, so mount order cannot decide between them. What
    // counts is which one the lookup in the span meets: position 1, so the copy at position 0 can
    // never be reached.
    EXPECT_EQ(lines[1]["copies"][0]["reason"],
              "duplicate id in the same span: the lookup returns index position 1");
    EXPECT_EQ(lines[1]["winner"]["index_position"], 1);
    EXPECT_EQ(lines[2]["served"], false);
    // An unserved key keeps its "winner" field with the value null, and its id is still given, so
    // a reader can match the answer to the question.
    EXPECT_TRUE(lines[2]["winner"].is_null());
    EXPECT_EQ(lines[2]["id"], 6);
}

TEST_F(Qra, CatRawAndJsonGiveTheStoredOrDecodedBytes) {
    const auto raw = qra({"cat", "--raw", "{dir}/content", "eor/portal:0x0E000007"});
    // With --raw the stored frame comes out undecoded. The expected bytes are compressed here from
    // the same text, so the test holds as long as the builder's frames match those of
    // zstd_compress. The comparison covers all of stdout, which leaves no room for a trailing
    // newline.
    const Bytes frame = test_support::zstd_compress(bytes_of("new portal"));
    EXPECT_EQ(raw.out, std::string(frame.begin(), frame.end()));
    const auto result = qra({"cat", "--json", "{dir}/content", "eor/cell:1"});
    const auto lines = json_lines(result.out);
    ASSERT_EQ(lines.size(), 1u);
    // Eight bytes make two full groups of three and a rest of two, hence 12 base64 characters with
    // one padding sign. "length" counts the data, 8, not the encoded text.
    EXPECT_EQ(lines[0]["data_base64"], "Y2VsbCBvbmU="); // "cell one"
    EXPECT_EQ(lines[0]["length"], 8);
    EXPECT_EQ(lines[0]["position"], 1);
}

TEST_F(Qra, CatWritesToAFile) {
    // A directory of its own keeps the written file out of the tree the other tests share.
    test_support::TempDir out;
    const auto result =
        qra({"cat", "{dir}/content", "eor/text:5", "-o", (out.path() / "t.bin").string()});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    // If the file was never created the stream yields no characters, and the comparison below
    // fails on an empty string. The iterator reads raw characters without skipping white space, so
    // an extra newline at the end would be noticed too.
    std::ifstream written(out.path() / "t.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "text");
}

// Findings in checking order whatever the number of workers, read back with a JSON parser.
TEST_F(Qra, VerifyJsonIsTheSameForAnyNumberOfJobs) {
    const auto one = qra({"verify", "{dir}/content", "{dir}/corrupt", "--json", "--jobs", "1"});
    EXPECT_EQ(one.exit_status, 3);
    EXPECT_EQ(one.err, "");
    // The whole text is compared, not the parsed values, so the order of the findings and of the
    // fields must not depend on which worker finishes first. The detailed checks below can then
    // look at the first run alone.
    const auto four = qra({"verify", "{dir}/content", "{dir}/corrupt", "--json", "--jobs", "4"});
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.exit_status, 3);

    const auto lines = json_lines(one.out);
    // Three findings and the summary: the repeated id in c.qra, junk.qra, which did not open, and
    // the damaged payload in bad.qra. The arguments' order puts content/ before corrupt/.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["type"], "finding");
    EXPECT_EQ(lines[0]["archive"], in_dir("{dir}/content/c.qra"));
    EXPECT_EQ(lines[0]["severity"], "error");
    EXPECT_EQ(lines[0]["namespace"], "eor/cell");
    EXPECT_EQ(lines[0]["id"], 9);
    EXPECT_EQ(lines[0]["id_hex"], "0x00000009");
    EXPECT_EQ(lines[0]["index_position"], 1);
    EXPECT_EQ(lines[1]["archive"], in_dir("{dir}/content/junk.qra"));
    // This finding concerns the archive as a whole, so the fields that would locate an entry are
    // null instead of absent.
    EXPECT_TRUE(lines[1]["namespace"].is_null());
    EXPECT_TRUE(lines[1]["index_position"].is_null());
    EXPECT_EQ(lines[1]["text"], "IO error: failed to fill whole buffer");
    EXPECT_EQ(lines[2]["text"], "Failed to recover compressed file 00000003: Unknown frame "
                                "descriptor");
    // The totals add both directories: 4 + 1 archives, 10 + 1 entries and 99 + 8 = 107 bytes. The
    // decompressed count stays at 20, two portal payloads of ten bytes, because the damaged one
    // yields nothing. The whole object is compared, so a field added to the summary fails here,
    // while the order of the fields does not matter.
    EXPECT_EQ(lines[3], json::parse(R"({"schema":1,"type":"summary","archives":5,)"
                                    R"("failed_to_open":1,"entries":11,"errors":3,)"
                                    R"("warnings":0,"bytes_read":107,"bytes_decompressed":20,)"
                                    R"("bytes_checked":107,"payload_bytes_read":107})"));
}

TEST_F(Qra, ConflictsJsonNamesEveryCopyWithItsStateAndContent) {
    const auto result = qra({"conflicts", "{dir}/content", "--json", "--content"});
    // Hidden copies alone are no failure: without --fail-on the status stays 0 even though both of
    // them differ.
    EXPECT_EQ(result.exit_status, 0);
    const auto lines = json_lines(result.out);
    // Two conflicts and the summary. The repeated id 9 is missing on purpose: both of its copies
    // are in c.qra, and a conflict needs copies in more than one archive.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "conflict");
    EXPECT_EQ(lines[0]["namespace"], "eor/cell");
    EXPECT_EQ(lines[0]["id_hex"], "0x00000002");
    ASSERT_EQ(lines[0]["copies"].size(), 2u);
    EXPECT_EQ(lines[0]["copies"][0]["archive"], in_dir("{dir}/content/a.qra"));
    EXPECT_EQ(lines[0]["copies"][0]["state"], "wins");
    // Content is stated relative to the winner, so the winner's own copy reads "identical" and the
    // copy in b.qra is the one that differs.
    EXPECT_EQ(lines[0]["copies"][0]["content"], "identical");
    EXPECT_EQ(lines[0]["copies"][1]["state"], "shadowed");
    EXPECT_EQ(lines[0]["copies"][1]["content"], "differs");
    // The copies stand in mount order, not winner first: a.qra leads here although b.qra serves
    // the key. A reader has to find the winner by its state.
    EXPECT_EQ(lines[1]["copies"][0]["state"], "unused fallback");
    EXPECT_EQ(lines[2], json::parse(R"({"schema":1,"type":"summary","keys":2,"hidden_copies":2,)"
                                    R"("content_compared":true,"identical":0,)"
                                    R"("identical_stored_bytes":0,"differing":2,"unreadable":0})"));
}

TEST_F(Qra, DiffJsonDescribesBothCopiesOfEachDifference) {
    // The two sides share no key: twins/ has two in eor/text, b.qra has three in eor/cell and
    // eor/portal. Each key is therefore either added or removed. Rows are sorted by key across
    // both sides, which puts eor/cell:2 first.
    const auto result = qra({"diff", "{dir}/twins", "{dir}/content/b", "--json"});
    EXPECT_EQ(result.exit_status, 3);
    const auto lines = json_lines(result.out);
    // front() and back() are undefined on an empty vector, so the test has to stop here if nothing
    // was printed.
    ASSERT_FALSE(lines.empty());
    const json& first = lines.front();
    EXPECT_EQ(first["type"], "difference");
    EXPECT_EQ(first["change"], "added");
    EXPECT_EQ(first["namespace"], "eor/cell");
    EXPECT_EQ(first["id_hex"], "0x00000002");
    EXPECT_TRUE(first["old"].is_null());
    EXPECT_EQ(first["new"]["archive"], in_dir("{dir}/content/b.qra"));
    EXPECT_EQ(first["new"]["size"], 10);
    const json& last = lines.back();
    // 3 added and 2 removed cover all the keys. "content_compared" is false because --content was
    // not given, which tells a reader how far to trust the unchanged count.
    EXPECT_EQ(last, json::parse(R"({"schema":1,"type":"summary","added":3,"removed":2,)"
                                R"("changed":0,"moved":0,"unreadable":0,"unchanged":0,)"
                                R"("content_compared":false})"));
}

// What diff never compared is null, not false: the fields of a key that one side lacks, and
// the data of copies that were not read (without --content, or of different sizes).
TEST_F(Qra, DiffJsonGivesNullForWhatItDidNotCompare) {
    // The fields are json values rather than bools, since each has three possible answers: true,
    // false and null for "not compared".
    struct Expected {
        const char* change;
        json size_changed;
        json data_changed;
        json data_changed_with_content;
    };
    // The rows follow the key order of kinds/, ids 1 to 4, and are matched to the output by
    // position. Id 1 has equal sizes, so its data is compared once --content is given and turns
    // from null to false. Id 2 goes from 3 to 4 bytes, which already settles that it changed; its
    // data is not read, and the value stays null in both rounds.
    const std::vector<Expected> expected = {{"moved", false, nullptr, false},
                                            {"changed", true, nullptr, nullptr},
                                            {"removed", nullptr, nullptr, nullptr},
                                            {"added", nullptr, nullptr, nullptr}};
    for (const bool content : {false, true}) {
        SCOPED_TRACE(content);
        std::vector<std::string> args = {"diff", "--json", "{dir}/kinds/old", "{dir}/kinds/new"};
        if (content)
            args.emplace_back("--content");
        const auto result = qra(args);
        EXPECT_EQ(result.exit_status, 3);
        const auto lines = json_lines(result.out);
        // One line more than the expected rows, for the summary at the end. The loop indexes lines
        // by the position in expected, so a shorter output has to stop the test here.
        ASSERT_EQ(lines.size(), expected.size() + 1) << result.out;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(lines[i].dump());
            EXPECT_EQ(lines[i]["change"], expected[i].change);
            EXPECT_EQ(lines[i]["size_changed"], expected[i].size_changed);
            // A null size_changed marks a key that one side lacks, and then there are no flags to
            // compare either. Where both copies exist the answer is false, as the entries in
            // kinds/ are all stored plain and unmarked.
            EXPECT_EQ(lines[i]["flags_changed"],
                      expected[i].size_changed.is_null() ? json(nullptr) : json(false));
            // The same rule for the archive, but with true for the keys on both sides, because
            // a.qra became b.qra.
            EXPECT_EQ(lines[i]["archive_changed"],
                      expected[i].size_changed.is_null() ? json(nullptr) : json(true));
            EXPECT_EQ(lines[i]["data_changed"],
                      content ? expected[i].data_changed_with_content : expected[i].data_changed);
        }
    }
    // The keys alone: the change and the key's fields.
    const auto named = qra(
        {"diff", "--json", "--name-only", "--only", "added", "{dir}/kinds/old", "{dir}/kinds/new"});
    // The status is that of the whole comparison; --only and --name-only cut down what is printed,
    // not what was found.
    EXPECT_EQ(named.exit_status, 3);
    const auto lines = json_lines(named.out);
    ASSERT_EQ(lines.size(), 2u) << named.out;
    // Comparing the whole object also proves what is absent: no "old", "new" or *_changed field
    // may appear with --name-only.
    EXPECT_EQ(lines[0], json::parse(R"({"schema":1,"type":"difference","change":"added",)"
                                    R"("key":"eor/cell:0x00000004","namespace":"eor/cell",)"
                                    R"("id":4,"id_hex":"0x00000004"})"));
    EXPECT_EQ(lines[1]["type"], "summary");
    // The moved key is counted although --only added kept its row out of the output.
    EXPECT_EQ(lines[1]["moved"], 1);
}

// Every JSON object that names a key, at any depth and in every verb, has its "key" as the
// command line writes it beside "namespace", "id" and "id_hex"; and every object that names an
// archive has its "archive_name" and "archive_path" beside "archive".
TEST_F(Qra, EveryVerbNamesKeysAndArchivesAlike) {
    // The runs are chosen to reach different shapes of object: an unserved key, findings with and
    // without an entry, copies nested in an array, rows with one side missing and an archive that
    // does not open. A new verb or JSON field is covered once a run here prints it. repack writes
    // its archive directly under {dir}, outside the directories that other runs read.
    const std::vector<std::vector<std::string>> runs = {
        {"ls", "--json", "--all", "{dir}/content"},
        {"which", "--json", "{dir}/content", "eor/portal:0x0E000007", "eor/cell:4"},
        {"cat", "--json", "{dir}/content", "eor/cell:2"},
        {"verify", "--json", "{dir}/content", "{dir}/corrupt"},
        {"conflicts", "--json", "--content", "{dir}/content"},
        {"diff", "--json", "{dir}/content", "{dir}/patched"},
        {"diff", "--json", "--content", "{dir}/kinds/old", "{dir}/kinds/new"},
        {"info", "--json", "{dir}/content/a.qra", "{dir}/content/junk.qra"},
        {"repack", "--json", "{dir}/kinds/new", "-o", "{dir}/json-repack.qra"},
    };
    // The counters keep the check from passing on nothing: the expectations in check sit behind
    // conditions, and output that named no key or archive would otherwise go through unnoticed.
    std::size_t keys = 0;
    std::size_t archives = 0;
    // A std::function because the lambda has to call itself by name, which a plain auto variable
    // does not allow. It captures itself and both counters by reference, so it must not outlive
    // this test body.
    std::function<void(const json&)> check = [&](const json& value) {
        if (value.is_array()) {
            for (const json& item : value)
                check(item);
            return;
        }
        if (!value.is_object())
            return;
        if (value.contains("id") && value["id"].is_number()) {
            ++keys;
            // value() with a default returns null when the field is missing, so an absent "key" is
            // reported as a mismatch along with the object. The expected form has eight upper-case
            // digits: id 2 in eor/cell becomes eor/cell:0x00000002.
            EXPECT_EQ(value.value("key", json()),
                      fmt::format("{}:0x{:08X}", value["namespace"].get<std::string>(),
                                  value["id"].get<std::uint32_t>()))
                << value.dump();
            EXPECT_EQ(value["id_hex"], fmt::format("0x{:08X}", value["id"].get<std::uint32_t>()));
        }
        if (value.contains("archive") && value["archive"].is_string()) {
            ++archives;
            const std::string path = value["archive"];
            EXPECT_EQ(value.value("archive_path", json()), path) << value.dump();
            // The name is derived from the path in "archive", so the fields cannot drift apart: a
            // path ending in content/a.qra demands the name a.qra.
            EXPECT_EQ(value.value("archive_name", json()), fs::path(path).filename().string())
                << value.dump();
        }
        // Goes into every field, whatever its name, and so reaches winners, copies and both sides
        // of a difference without knowing the layout of each verb. Plain values return at once.
        for (const auto& [name, item] : value.items())
            check(item);
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0]);
        const auto result = qra(args);
        // Just a rejected command line is ruled out. Other statuses are expected here: which,
        // verify and diff end with 3 on this input, and info with 1 because of junk.qra.
        EXPECT_NE(result.exit_status, 2) << result.err;
        // The counters run on over all runs, so their values are kept here to see what this one
        // run adds.
        const std::size_t keys_before = keys;
        const std::size_t archives_before = archives;
        for (const json& line : json_lines(result.out))
            check(line);
        EXPECT_GT(archives, archives_before);
        // These two verbs are not required to name a key; each of the others has to name at least
        // one.
        if (args[0] != "info" && args[0] != "repack") {
            EXPECT_GT(keys, keys_before);
        }
    }
}

TEST_F(Qra, WarnsAboutSkippedArchivesByDefault) {
    // options(false) leaves QRA_LOG alone, so this shows the default log level. The filter picks
    // an id from a.qra, yet the warning still appears, because it comes from mounting the
    // directory and not from the listing.
    const auto result = qra({"ls", "{dir}/content", "--id", "1"}, options(false));
    // MatchesRegex has to match all of stderr, so a second warning would fail the test. The time
    // stamp is matched by its shape because its value changes with each run.
    EXPECT_THAT(result.err,
                testing::MatchesRegex(
                    in_dir("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z WARN  "
                           "quellmar_content::repository\\] Could not open QRA archive "
                           "{dir}/content/junk.qra: IO error: failed to fill whole buffer\n")));
    EXPECT_EQ(result.exit_status, 0);
}

TEST_F(Qra, SaysByDefaultWhichNamesLikeAnArchivesItDidNotMount) {
    // The warning counts and names directory entries, so the test needs a directory with exactly
    // these files in it.
    const test_support::TempDir dir;
    const Bytes archive =
        QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {entry(1, "one")}}}}.build();
    // All four files hold the same valid archive, so the name alone decides what is mounted.
    // backup.QRA fails on the case of its extension and .qra has nothing before it; both resemble
    // archives and are worth a warning. notes.txt does not, and it is passed over in silence.
    for (const char* name : {"good.qra", "backup.QRA", ".qra", "notes.txt"})
        dir.write(name, archive);
    // Calls run_process directly because this directory is not the shared one that {dir} stands
    // for.
    const auto result = run_process(kQra, {"ls", dir.path().string()}, options(false));
    // The count is 2, not 3, which shows that notes.txt was left out. The names are listed in
    // sorted order, where the dot comes before the letter b.
    EXPECT_THAT(
        result.err,
        testing::MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z WARN  "
                              "quellmar_content::repository\\] Skipped 2 entries of " +
                              dir.path().string() +
                              " that are not archives by their name: \\.qra \\(no name before the "
                              "extension\\), backup\\.QRA \\(extension QRA, not qra\\)\n"));
    EXPECT_THAT(result.out, testing::HasSubstr("good.qra"));
    EXPECT_EQ(result.exit_status, 0);
}

TEST_F(Qra, HelpListsTheVerbs) {
    const auto result = qra({"--help"});
    EXPECT_THAT(result.out, testing::HasSubstr("Usage: qra <COMMAND>\n"));
    // The spaces around each verb tie the match to its row in the command list; a bare "ls" or
    // "cat" could also be found inside some other word of the help text.
    for (const char* verb : {"  info ", "  ls ", "  which ", "  cat ", "  verify ", "  conflicts ",
                             "  diff ", "  help "})
        EXPECT_THAT(result.out, testing::HasSubstr(verb));
    EXPECT_EQ(result.exit_status, 0);
    const auto verb_help = qra({"help", "cat"});
    // Both ways of asking have to give the same text, so checking the usage line of one covers the
    // other.
    EXPECT_EQ(verb_help.out, qra({"cat", "--help"}).out);
    EXPECT_THAT(verb_help.out, testing::HasSubstr("Usage: qra cat [OPTIONS] <PATH> <KEY>\n"));
}

} // namespace
} // namespace quellmar::tools
