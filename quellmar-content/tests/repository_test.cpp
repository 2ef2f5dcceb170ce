// SPDX-License-Identifier: MIT
#include "quellmar/content/repository.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/open_file_limit.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace quellmar::content {
namespace {

namespace fs = std::filesystem;
namespace logging = platform::logging;
using test_support::Bytes;
using test_support::ChatPoseTableBuilder;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;
using test_support::TempDir;
using testing::ElementsAre;

// Has to equal the id in kChatPoseTableKey, under which the catalog asks for the table; otherwise
// the archives here would count as not holding it.
constexpr std::uint32_t kTableId = 0x0E000007;

// A chat pose table whose single token "wave" names a pose whose onlookers' text is `marker`,
// so a test can tell which copy the catalog came from.
Bytes table_marked(std::string_view marker) {
    // The token "wave" refers to the pose by the name "Wave", so the two spellings must stay
    // matched for the marker to be reachable.
    return ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                .poses = {{"Wave", "You wave.", std::string(marker)}}}
        .build();
}

struct ArchiveSpec {
    std::vector<std::string> labels; // sorted; "eor/portal" holds the table
    // Without a table, the "eor/portal" namespace is still written but stays empty, which gives an
    // archive that mounts and yet does not hold the asset.
    std::optional<Bytes> table{};    // the table's contents, when held
    bool fallback = false;
    bool compressed = true;
};

// Adds the table only under the label "eor/portal"; with other labels alone, spec.table has no
// effect. Labels {"eor/cell", "eor/portal"} give one empty namespace and one with a single entry.
Bytes archive(const ArchiveSpec& spec) {
    QraBuilder builder;
    for (const auto& label : spec.labels) {
        QraTestNamespace ns{.label = label};
        if (label == "eor/portal" && spec.table)
            ns.entries.push_back(QraTestEntry{.file_id = kTableId,
                                              .data = *spec.table,
                                              .compressed = spec.compressed,
                                              .fallback = spec.fallback});
        builder.namespaces.push_back(std::move(ns));
    }
    return builder.build();
}

Bytes archive_with_table(std::vector<std::string> labels, std::string_view marker,
                         bool fallback = false) {
    return archive(
        {.labels = std::move(labels), .table = table_marked(marker), .fallback = fallback});
}

// Captures the records of the repository's logger, at info and above unless told otherwise.
class RepositoryTest : public testing::Test {
protected:
    // Runs before the body of each test, so records of the first mount are caught without any
    // setup there.
    RepositoryTest() { capture_logs("info"); }
    // The logger writes to records_, which is destroyed right after this body. Pointing it back at
    // std::cerr first keeps later logging off a dead stream.
    ~RepositoryTest() override { logging::init("", "never", std::cerr, false, std::cerr); }

    void capture_logs(std::string_view filter) {
        // Drops what was captured so far, so a second call in a test starts from an empty list.
        records_.str("");
        logging::init(filter, "never", records_, false, warnings_);
    }

    // The records' "LEVEL target] message" parts, time stamps set aside.
    std::vector<std::string> records() const {
        // Removes the opening bracket together with the time but leaves the closing one, which is
        // why the expected texts contain a lone "]" after the target. Being static, the pattern is
        // compiled once for all calls.
        static const std::regex kTime(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
        std::vector<std::string> out;
        std::istringstream lines(records_.str());
        // Splits at line ends, so a message that contained a line break would count as several
        // records.
        for (std::string line; std::getline(lines, line);)
            out.push_back(std::regex_replace(line, kTime, ""));
        return out;
    }

    std::string path(std::string_view name) const { return (dir_.path() / name).string(); }

    // The onlookers' text of "wave" in the catalog built from `repository`.
    static std::string served_marker(const ContentRepository& repository) {
        // Turns failure into text instead of asserting, so that a comparison with the expected
        // marker prints the cause. The result is "error: ..." when no catalog could be built,
        // "none" when "wave" does not resolve or has no onlookers' text, and the marker otherwise.
        auto catalog = repository.read_soul_emote_catalog();
        if (!catalog)
            return "error: " + catalog.error().message();
        auto resolved = catalog->resolve("wave");
        return resolved && resolved->other_emote ? std::string(*resolved->other_emote) : "none";
    }

    TempDir dir_;
    std::ostringstream records_;
    std::ostringstream warnings_;
};

// The caller passes the labels already joined with ", ", in the order the record lists them.
std::string mounted(const std::string& path, std::string_view labels) {
    return fmt::format("INFO  quellmar_content::repository] Mounted content source {} with "
                       "namespaces [{}]",
                       path, labels);
}

TEST_F(RepositoryTest, MountsMoreNamespacesFirstThenByName) {
    // Written in the order a, c, b, which differs from the expected mount order, so neither
    // creation order nor plain name order would pass. b.qra goes first for its two namespaces;
    // a.qra and c.qra tie with one each and fall back to their names.
    dir_.write("a.qra", archive_with_table({"eor/portal"}, "from a"));
    dir_.write("c.qra", archive_with_table({"eor/portal"}, "from c"));
    dir_.write("b.qra", archive_with_table({"eor/cell", "eor/portal"}, "from b"));

    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository) << repository.error().message();
    EXPECT_EQ(repository->sources.size(), 3u);
    EXPECT_EQ(repository->mounted_from, dir_.path().string());
    // The three archives hold unmarked copies of the same key, so the first one mounted serves it.
    EXPECT_EQ(served_marker(*repository), "from b");
    EXPECT_THAT(records(), ElementsAre(mounted(path("b.qra"), "eor/cell, eor/portal"),
                                       mounted(path("a.qra"), "eor/portal"),
                                       mounted(path("c.qra"), "eor/portal")));
}

struct OrderCase {
    const char* name;
    std::vector<std::string> files; // each holds the table marked with its own name
    std::vector<std::string> mount_order;
};

class MountOrder : public RepositoryTest, public testing::WithParamInterface<OrderCase> {};

// With one namespace in each archive, the name alone decides. The whole file name is compared,
// extension included: "-" (0x2D) sorts before "." (0x2E) and "_" (0x5F) after it, giving a-b.qra,
// a.qra, a_b.qra. The byte 0xC3 would be negative as a signed char and sort before "z"; as an
// unsigned byte it comes after.
TEST_P(MountOrder, ComparesNamesAsUnsignedBytes) {
    for (const auto& file : GetParam().files)
        dir_.write(file, archive_with_table({"eor/portal"}, file));
    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    std::vector<std::string> expected;
    for (const auto& file : GetParam().mount_order)
        expected.push_back(mounted(path(file), "eor/portal"));
    // Compares the full list, so an archive that is missing, mounted twice or out of place fails
    // the test.
    EXPECT_EQ(records(), expected);
    EXPECT_EQ(served_marker(*repository), GetParam().mount_order.front());
}

INSTANTIATE_TEST_SUITE_P(
    Names, MountOrder,
    testing::Values(
        OrderCase{"upper_case_first", {"a.qra", "Z.qra"}, {"Z.qra", "a.qra"}},
        OrderCase{"punctuation_by_byte_value",
                  {"a_b.qra", "a.qra", "a-b.qra"},
                  {"a-b.qra", "a.qra", "a_b.qra"}},
        OrderCase{"non_ascii_after_ascii", {"\xC3\xA9.qra", "z.qra"}, {"z.qra", "\xC3\xA9.qra"}}),
    test_support::CaseName());

struct MountFirstCase {
    const char* name;
    const char* out; // under the fixture's directory
    std::size_t namespaces;
    const char* refusal; // empty: accepted; {dir} for the fixture's directory
};

class MountFirst : public RepositoryTest, public testing::WithParamInterface<MountFirstCase> {};

// b.qra and c.qra declare two namespaces each, three in all: an archive that declares every
// one of them mounts first whatever its name; one of two mounts first only under a name that
// sorts before theirs. Only the name counts, wherever the archive is written.
TEST_P(MountFirst, RanksTheArchiveByItsNameAmongThem) {
    dir_.write("content/b.qra", archive({.labels = {"eor/cell", "eor/portal"}}));
    dir_.write("content/c.qra", archive({.labels = {"eor/portal", "eor/sound"}}));
    auto content = mount_qra_dir(dir_.path() / "content");
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(declared_namespaces(content->archives),
              (std::vector<std::string>{"eor/cell", "eor/portal", "eor/sound"}));
    const auto checked =
        check_mounts_first(content->archives, dir_.path() / GetParam().out, GetParam().namespaces);
    if (std::string_view(GetParam().refusal).empty()) {
        EXPECT_TRUE(checked) << checked.error().message();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              fmt::format(fmt::runtime(GetParam().refusal), fmt::arg("dir", dir_.path().string())));
}

INSTANTIATE_TEST_SUITE_P(
    Names, MountFirst,
    testing::Values(
        MountFirstCase{"every_namespace_under_any_name", "content/z.qra", 3, ""},
        MountFirstCase{"as_many_under_a_name_that_sorts_first", "content/a.qra", 2, ""},
        MountFirstCase{"elsewhere_the_name_counts_alone", "out/a.qra", 2, ""},
        MountFirstCase{"as_many_under_a_name_that_sorts_after", "content/bz.qra", 2,
                       "refusing to write {dir}/content/bz.qra: beside the content it would "
                       "mount after {dir}/content/b.qra, which declares as many namespaces (2) "
                       "and whose name sorts first; give the archive a name that sorts before "
                       "b.qra"},
        MountFirstCase{"the_name_of_one_of_them", "out/c.qra", 3,
                       "refusing to write {dir}/out/c.qra: beside the content it would take "
                       "the place of {dir}/content/c.qra"},
        MountFirstCase{"fewer_namespaces", "content/0.qra", 1,
                       "refusing to write {dir}/content/0.qra: beside the content it would "
                       "mount after {dir}/content/b.qra, which declares more namespaces (2, "
                       "against 1)"}),
    test_support::CaseName());

TEST_F(RepositoryTest, SaysWhichNamesLikeAnArchivesItSkipsButNotOtherNames) {
    const Bytes good = archive_with_table({"eor/portal"}, "x");
    dir_.write("notes.txt", good);
    dir_.write("x.QRA", good);
    dir_.write(".qra", good);
    dir_.write("x.tar.qra", good);
    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    EXPECT_THAT(records(),
                ElementsAre("WARN  quellmar_content::repository] Skipped 2 entries of " +
                                dir_.path().string() +
                                " that are not archives by their name: .qra (no name before the "
                                "extension), x.QRA (extension QRA, not qra)",
                            mounted(path("x.tar.qra"), "eor/portal")));
}

struct LookAlikeCase {
    const char* name;
    std::vector<std::string> files;
    std::string record; // empty: no warning
};

class LookAlikeNames : public RepositoryTest, public testing::WithParamInterface<LookAlikeCase> {};

TEST_P(LookAlikeNames, AreSaidOnceAtTheWarningLevel) {
    capture_logs("warn");
    for (const std::string& file : GetParam().files)
        dir_.write(file, archive_with_table({"eor/portal"}, "x"));
    dir_.write("good.qra", archive_with_table({"eor/portal"}, "good"));
    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    EXPECT_EQ(served_marker(*repository), "good");
    if (GetParam().record.empty())
        EXPECT_THAT(records(), testing::IsEmpty());
    else
        EXPECT_THAT(records(),
                    ElementsAre(fmt::format(
                        fmt::runtime("WARN  quellmar_content::repository] " + GetParam().record),
                        dir_.path().string())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookAlikeNames,
    testing::Values(
        LookAlikeCase{"other_names", {"notes.txt", "qra", "x.qra.bak", "xqra"}, ""},
        LookAlikeCase{"one_case_variant",
                      {"backup.Qra"},
                      "Skipped 1 entry of {} that is not an archive by its name: backup.Qra "
                      "(extension Qra, not qra)"},
        LookAlikeCase{"only_the_extension_in_upper_case",
                      {".QRA"},
                      "Skipped 1 entry of {} that is not an archive by its name: .QRA (no name "
                      "before the extension)"},
        LookAlikeCase{"names_shown_as_text",
                      {"bad\xFFname.QRA", "a.QRA"},
                      "Skipped 2 entries of {} that are not archives by their name: a.QRA "
                      "(extension QRA, not qra), bad\uFFFDname.QRA (extension QRA, not qra)"}),
    test_support::CaseName());

TEST_F(RepositoryTest, SkipsUnusableArchivesWithWarnings) {
    // A directory with a matching name is tried as an archive and refused. The good archive inside
    // it must not be mounted, as the search does not descend; if it did, there would be two
    // sources.
    fs::create_directory(dir_.path() / "sub.qra");
    dir_.write("sub.qra/inner.qra", archive_with_table({"eor/portal"}, "inner"));
    dir_.write("empty.qra", QraBuilder{}.build());
    dir_.write("good.qra", archive_with_table({"eor/portal"}, "good"));
    // At this level the mount record of good.qra is left out, and only the two warnings remain to
    // be compared.
    capture_logs("warn");

    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->sources.size(), 1u);
    EXPECT_EQ(served_marker(*repository), "good");
    // The order of the two warnings is left open; just their texts and number are fixed.
    EXPECT_THAT(records(), testing::UnorderedElementsAre(
                               "WARN  quellmar_content::repository] Could not open QRA archive " +
                                   path("sub.qra") + ": IO error: Is a directory (os error 21)",
                               "WARN  quellmar_content::repository] Skipping QRA archive " +
                                   path("empty.qra") + " because it exposes no namespaces"));
}

// A caller that takes what the mount skips is told each warning, word for word, and the
// logger writes none of them.
TEST_F(RepositoryTest, TellsTheCallerWhatItSkipsInsteadOfLogging) {
    fs::create_directory(dir_.path() / "sub.qra");
    dir_.write("empty.qra", QraBuilder{}.build());
    dir_.write("good.qra", archive_with_table({"eor/portal"}, "good"));
    dir_.write("backup.Qra", archive_with_table({"eor/portal"}, "backup"));
    capture_logs("warn");

    std::vector<std::string> skipped;
    auto repository = ContentRepository::from_qra_dir(
        dir_.path(),
        {.on_skipped = [&](std::string_view warning) { skipped.emplace_back(warning); }});
    ASSERT_TRUE(repository);
    EXPECT_EQ(served_marker(*repository), "good");
    EXPECT_THAT(
        skipped,
        testing::UnorderedElementsAre(
            fmt::format("Skipped 1 entry of {} that is not an archive by its name: "
                        "backup.Qra (extension Qra, not qra)",
                        dir_.path().string()),
            "Could not open QRA archive " + path("sub.qra") +
                ": IO error: Is a directory (os error 21)",
            "Skipping QRA archive " + path("empty.qra") + " because it exposes no namespaces"));
    EXPECT_EQ(records(), std::vector<std::string>{});
}

class SpecialFileMount : public RepositoryTest,
                         public testing::WithParamInterface<test_support::SpecialFile> {
protected:
    // Far beyond what a mount that never waits takes, even on a loaded machine.
    static constexpr unsigned kHangSeconds = 60;
};

TEST_P(SpecialFileMount, IsSkippedInADirectoryAndFailsAsTheSinglePath) {
    test_support::make_special_file(dir_.path() / "odd.qra", GetParam());
    dir_.write("good.qra", archive_with_table({"eor/portal"}, "good"));
    capture_logs("warn");
    // Opening a fifo for reading normally waits until something opens it for writing. The guard
    // stands before both mounts and lives to the end of the test, so it covers the directory and
    // the single path.
    const test_support::HangGuard guard(kHangSeconds);
    // The path appears twice, once from the repository's message and once from the failure to open
    // that it wraps, hence the numbered {0}.
    const std::string refusal = fmt::format(
        "Could not open QRA archive {0}: Failed to open file at {0}: not a regular file",
        path("odd.qra"));

    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    EXPECT_EQ(served_marker(*repository), "good");
    EXPECT_THAT(records(), ElementsAre("WARN  quellmar_content::repository] " + refusal));

    // Given as "odd", which resolves to odd.qra. The text that was a warning in the directory
    // mount is now the error itself, since there is no other archive to go on with.
    auto single = ContentRepository::from_qra_path(dir_.path() / "odd");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), ErrorChain::msg(refusal));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileMount,
                         testing::Values(test_support::SpecialFile::fifo,
                                         test_support::SpecialFile::socket,
                                         test_support::SpecialFile::character_device),
                         [](const auto& case_info) {
                             return std::string(test_support::special_file_name(case_info.param));
                         });

// The open-file limit under which `free` more descriptors can be opened: a limit bounds the
// numbers of descriptors, and those in use need not be contiguous.
std::uint64_t limit_leaving(int free) {
    int number = 0;
    for (; free > 0; ++number)
        if (::fcntl(number, F_GETFD) == -1)
            --free;
    return static_cast<std::uint64_t>(number);
}

// More archives than the open-file limit lets the process keep open: the mount keeps some of
// them open and reopens the others when they are read, and serves what it serves under a
// high limit. A few descriptors to spare are enough (a sanitizer's runtime needs two of its
// own).
TEST_F(RepositoryTest, MountsMoreArchivesThanTheOpenFileLimitLetsItKeepOpen) {
    // Every archive holds the table, so that a mount that skipped the ones that no longer
    // fit would still serve a catalog. All but the last in mount order hold a fallback copy,
    // so that the lookup reads every one of them; more namespaces put a later name first.
    constexpr std::size_t kArchives = 40;
    for (std::size_t i = 0; i < kArchives; ++i)
        dir_.write(fmt::format("a{:02}.qra", i),
                   archive_with_table(i == 30 ? std::vector<std::string>{"eor/cell", "eor/portal"}
                                              : std::vector<std::string>{"eor/portal"},
                                      fmt::format("copy {}", i), i != kArchives - 1));
    dir_.write("notes.txt", Bytes{});
    capture_logs("warn");
    auto unlimited = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(unlimited);
    ASSERT_EQ(served_marker(*unlimited), "copy 39");
    const int next = test_support::lowest_free_descriptor();

    // A mount told of a far higher limit plans to keep every archive open, runs out, and
    // puts those that it opened into a pool then.
    struct Case {
        int spare;
        std::optional<std::uint64_t> limit_told;
    };
    for (const Case c : {Case{4, {}}, Case{static_cast<int>(kArchives / 2), {}},
                         Case{static_cast<int>(kArchives / 2), 1'000'000}}) {
        SCOPED_TRACE(fmt::format("{} descriptors to spare, limit told {}", c.spare,
                                 c.limit_told.value_or(0)));
        const test_support::ScopedOpenFileLimit scope(limit_leaving(c.spare));
        auto repository =
            ContentRepository::from_qra_dir(dir_.path(), {.descriptor_limit = c.limit_told});
        ASSERT_TRUE(repository) << render_failure_report(repository.error());
        EXPECT_EQ(repository->sources.size(), unlimited->sources.size());
        EXPECT_EQ(served_marker(*repository), "copy 39");
    }
    EXPECT_THAT(records(), testing::IsEmpty());
    // Whatever the mounts kept open is closed with them.
    EXPECT_EQ(test_support::lowest_free_descriptor(), next);
}

// The rule for how many stay open, under a limit that the mount is told of: all of them while
// they fit with the headroom of 64 to spare, else a pool, of one file when the descriptors
// that the test holds leave nothing free under that limit.
TEST_F(RepositoryTest, KeepsEveryArchiveOpenOnlyWhileTheyAllFitUnderTheLimit) {
    constexpr std::size_t kArchives = 40;
    for (std::size_t i = 0; i < kArchives; ++i)
        dir_.write(
            fmt::format("a{:02}.qra", i),
            archive_with_table({"eor/portal"}, fmt::format("copy {}", i), i != kArchives - 1));
    const std::uint64_t before = platform::open_descriptor_count().value();
    struct Case {
        std::uint64_t limit;
        std::uint64_t least_open;
        std::uint64_t most_open;
    };
    for (const Case c : {Case{kArchives + 64, kArchives, kArchives},
                         Case{kArchives + 63, 1, kArchives - 1}, Case{50, 1, 1}}) {
        SCOPED_TRACE(fmt::format("limit {}", c.limit));
        auto repository =
            ContentRepository::from_qra_dir(dir_.path(), {.descriptor_limit = c.limit});
        ASSERT_TRUE(repository);
        EXPECT_EQ(served_marker(*repository), fmt::format("copy {}", kArchives - 1));
        const std::uint64_t open = platform::open_descriptor_count().value() - before;
        EXPECT_GE(open, c.least_open);
        EXPECT_LE(open, c.most_open);
    }
}

// When not every archive can stay open, a mount told which keys will be looked up keeps open
// the archives that hold their namespace, closing those that hold none first. Which archives
// stayed open shows once every archive has been replaced: a lookup that reopens one finds it
// changed and fails.
TEST_F(RepositoryTest, KeepsOpenTheArchivesThatThePlannedLookupsRead) {
    constexpr std::size_t kEach = 20;
    // The portal archives all hold the table, all but the last as a fallback copy, so that
    // the lookup reads every one of them.
    for (std::size_t i = 0; i < kEach; ++i) {
        dir_.write(fmt::format("c{:02}.qra", i), archive({.labels = {"eor/cell"}}));
        dir_.write(fmt::format("p{:02}.qra", i),
                   archive_with_table({"eor/portal"}, fmt::format("copy {}", i), i + 1 < kEach));
    }
    const auto replace_all = [&] {
        for (std::size_t i = 0; i < kEach; ++i)
            for (const char* kind : {"c", "p"}) {
                const fs::path path = dir_.path() / fmt::format("{}{:02}.qra", kind, i);
                fs::rename(dir_.write("replacement",
                                      archive_with_table({"eor/portal"}, "replaced", false)),
                           path);
            }
    };
    // Room for 21 files: 28 free beyond the headroom, less a quarter.
    const std::uint64_t limit = platform::open_descriptor_count().value() + 64 + 28;
    const std::array<dat::ResourceKey, 1> lookups{kChatPoseTableKey};

    auto planned = ContentRepository::from_qra_dir(
        dir_.path(), {.read_ahead = {.lookups = lookups}, .descriptor_limit = limit});
    ASSERT_TRUE(planned);
    replace_all();
    EXPECT_EQ(served_marker(*planned), fmt::format("copy {}", kEach - 1));

    // Without the plan, some portal archives are among the files closed.
    auto unplanned = ContentRepository::from_qra_dir(dir_.path(), {.descriptor_limit = limit});
    ASSERT_TRUE(unplanned);
    replace_all();
    EXPECT_THAT(served_marker(*unplanned), testing::StartsWith("error: "));
}

TEST_F(RepositoryTest, WritesNoRecordsByDefault) {
    // An archive without namespaces causes a warning and a good one an info record, so silence
    // here covers both levels.
    dir_.write("empty.qra", QraBuilder{}.build());
    dir_.write("good.qra", archive_with_table({"eor/portal"}, "good"));
    capture_logs("");
    ASSERT_TRUE(ContentRepository::from_qra_dir(dir_.path()));
    EXPECT_THAT(records(), testing::IsEmpty());
}

// A directory without archives is a valid mount. The error comes only when the catalog asks for
// the table, and it names the directory so that the user can see where the search took place.
TEST_F(RepositoryTest, EmptyDirectoryGivesNoSourcesAndTheMissingAssetChain) {
    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    EXPECT_TRUE(repository->sources.empty());
    auto catalog = repository->read_soul_emote_catalog();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(),
              ErrorChain::from_links(
                  "failed to load chat pose table for soul emote catalog",
                  {fmt::format("Missing asset eor/portal:0x0E000007 (chat pose table) while "
                               "reading client data from {}.",
                               dir_.path().string())}));
}

// The file is a good archive, so the refusal rests on its not being a directory.
TEST_F(RepositoryTest, DirectoryMountRefusesAFile) {
    const auto file = dir_.write("a.qra", archive_with_table({"eor/portal"}, "a"));
    auto repository = ContentRepository::from_qra_dir(file);
    ASSERT_FALSE(repository);
    EXPECT_EQ(repository.error(), ErrorChain::msg("Expected an QRA directory but " + file.string() +
                                                  " is not a directory."));
}

TEST_F(RepositoryTest, DirectoryMountFollowsASymbolicLink) {
    dir_.write("content/a.qra", archive_with_table({"eor/portal"}, "linked"));
    fs::create_directory_symlink(dir_.path() / "content", dir_.path() / "link");
    auto repository = ContentRepository::from_qra_dir(dir_.path() / "link");
    ASSERT_TRUE(repository);
    EXPECT_EQ(served_marker(*repository), "linked");
}

struct PathCase {
    const char* name;
    std::vector<std::string> files; // written into the test directory, each a good archive
    std::string given;              // relative to the test directory
    std::string mounted;            // empty: the mount fails with `error`
    // Run through fmt with the directory as the single argument, so "{}" fits one mention and
    // "{0}" is needed when the path occurs twice.
    std::string error;              // "{}" stands for the test directory
};

class SinglePathMount : public RepositoryTest, public testing::WithParamInterface<PathCase> {};

TEST_P(SinglePathMount, TriesTheQraExtensionWhenItIsMissing) {
    for (const auto& file : GetParam().files)
        dir_.write(file, archive_with_table({"eor/portal"}, file));
    // Written in every case, although only "no_namespaces" and "bad_magic" use them; a single-path
    // mount does not look at its neighbours.
    dir_.write("none.qra", QraBuilder{}.build());
    dir_.write("bad.qra", Bytes{'Q', 'R', 'A', 'X', 2, 0, 0, 0, 0, 0, 0, 0,
                                24,  0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0});

    auto repository = ContentRepository::from_qra_path(path(GetParam().given));
    if (!GetParam().mounted.empty()) {
        ASSERT_TRUE(repository) << repository.error().message();
        // Names the file that was opened, not the path that was given: "portal" is reported as
        // "portal.qra".
        EXPECT_EQ(repository->mounted_from, path(GetParam().mounted));
        EXPECT_EQ(served_marker(*repository), GetParam().mounted);
        EXPECT_THAT(records(), ElementsAre(mounted(path(GetParam().mounted), "eor/portal")));
    } else {
        ASSERT_FALSE(repository);
        // fmt::runtime is needed because the format string comes from the test parameter and
        // cannot be checked at compile time.
        EXPECT_EQ(repository.error(), ErrorChain::msg(fmt::format(fmt::runtime(GetParam().error),
                                                                  dir_.path().string())));
    }
}

// A path that already ends in ".qra" goes straight to opening, so a missing "x.qra" reports the
// system's error. For "x.dat" the candidate x.qra is looked for first, and when it is absent the
// message names the path as given.
INSTANTIATE_TEST_SUITE_P(
    Paths, SinglePathMount,
    testing::Values(
        PathCase{"with_extension", {"a.qra"}, "a.qra", "a.qra", ""},
        PathCase{"without_extension", {"portal.qra"}, "portal", "portal.qra", ""},
        PathCase{"other_extension_replaced", {"x.qra"}, "x.dat", "x.qra", ""},
        PathCase{"upper_case_extension_replaced", {"x.qra"}, "x.QRA", "x.qra", ""},
        PathCase{
            "no_candidate", {}, "x.dat", "", "Could not resolve an QRA archive from {}/x.dat."},
        PathCase{"missing_archive",
                 {},
                 "x.qra",
                 "",
                 "Could not open QRA archive {0}/x.qra: Failed to open file at {0}/x.qra: No such "
                 "file or directory (os error 2)"},
        PathCase{
            "no_namespaces", {}, "none.qra", "", "QRA archive {}/none.qra exposes no namespaces."},
        PathCase{"bad_magic",
                 {},
                 "bad",
                 "",
                 "Could not open QRA archive {}/bad.qra: Invalid magic for format: QRA"}),
    test_support::CaseName());

TEST_F(RepositoryTest, NamespaceRecordIsNotBuiltWhenInfoIsOff) {
    dir_.write("a.qra", archive_with_table({"eor/cell", "eor/portal"}, "a"));
    // Sets the level for one target by the name that the records carry, where the other tests give
    // a bare level.
    capture_logs("quellmar_content::repository=warn");
    ASSERT_TRUE(ContentRepository::from_qra_dir(dir_.path()));
    EXPECT_THAT(records(), testing::IsEmpty());
}

struct CatalogSourceCase {
    const char* name;
    std::vector<ArchiveSpec> archives; // mounted in this order
    std::string served;
};

class CatalogSource : public RepositoryTest,
                      public testing::WithParamInterface<CatalogSourceCase> {};

// Archives are named so that the directory mount keeps them in the order given.
TEST_P(CatalogSource, BuildsFromTheCopyTheResolverPicks) {
    // The copies differ only in marker, fallback mark and storage, so the served marker shows
    // which rule picked the copy.
    const auto& archives = GetParam().archives;
    // The numbers keep the given order only while the archives have equally many namespaces and
    // there are at most ten of them: "10.qra" would sort before "2.qra".
    for (std::size_t i = 0; i < archives.size(); ++i)
        dir_.write(fmt::format("{}.qra", i), archive(archives[i]));
    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    EXPECT_EQ(served_marker(*repository), GetParam().served);
}

const std::vector<std::string> kPortal{"eor/portal"};

// The third field of an archive is the fallback mark and the fourth says whether the table is
// compressed. In the first case archive 0 has the namespace but no table, so the search has to
// move on to "one"; in "stored_copy" both flags are false, which gives an unmarked, uncompressed
// table.
INSTANTIATE_TEST_SUITE_P(
    Copies, CatalogSource,
    testing::Values(
        CatalogSourceCase{
            "first_unmarked_wins",
            {{kPortal}, {kPortal, table_marked("one")}, {kPortal, table_marked("two")}},
            "one"},
        CatalogSourceCase{"unmarked_beats_earlier_fallback",
                          {{kPortal, table_marked("old"), true}, {kPortal, table_marked("new")}},
                          "new"},
        CatalogSourceCase{
            "first_fallback_when_all_are_marked",
            {{kPortal, table_marked("one"), true}, {kPortal, table_marked("two"), true}},
            "one"},
        CatalogSourceCase{
            "stored_copy", {{kPortal, table_marked("stored"), false, false}}, "stored"},
        CatalogSourceCase{"trailing_bytes_ignored",
                          {{kPortal,
                            [] {
                                auto bytes = table_marked("tail");
                                // Appended to the table's data before the archive is built, so the
                                // extra bytes are part of the entry itself and reach the table's
                                // reader.
                                bytes.insert(bytes.end(), {1, 2, 3});
                                return bytes;
                            }()}},
                          "tail"}),
    test_support::CaseName());

TEST_F(RepositoryTest, FetchFailureCarriesTheDataErrorAsALink) {
    // Sets the stored payload separately from the data, so the index entry is intact and the mount
    // succeeds; the error appears only when the table is fetched. It forms a single link below the
    // catalog's message, without the "failed to parse" link that a decoding error adds.
    QraBuilder builder{.namespaces = {{.label = "eor/portal",
                                       .entries = {{.file_id = kTableId,
                                                    .data = table_marked("x"),
                                                    .payload = Bytes{1, 2, 3, 4},
                                                    .flags = 0x01}}}}};
    dir_.write("a.qra", builder.build());
    auto catalog = ContentRepository::from_qra_dir(dir_.path())->read_soul_emote_catalog();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(),
              ErrorChain::from_links("failed to load chat pose table for soul emote catalog",
                                     {"Failed to recover compressed file 0E000007"}));
}

TEST_F(RepositoryTest, DecodeFailureNamesTheTableAndCarriesTheBacktrace) {
    // Three bytes end inside the first field, 'id', so the entry is fetched without trouble and
    // the decoder is what fails.
    const Bytes table{7, 0, 0};
    dir_.write("a.qra", archive({.labels = kPortal, .table = table}));
    auto catalog = ContentRepository::from_qra_dir(dir_.path())->read_soul_emote_catalog();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().message(), "failed to load chat pose table for soul emote catalog");
    // Guards the two indexed reads that follow. The outer link says which table could not be
    // parsed, and the inner one holds the decoder's error with its frames.
    ASSERT_EQ(catalog.error().causes().size(), 2u);
    EXPECT_EQ(catalog.error().causes()[0], "failed to parse chat pose table");

    // The last link is the decoder's own error, frames and all, as the reader's error renders it.
    const auto decoded = dat::ChatPoseTable::read(platform::ByteBuffer::copy_of(table));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().root_text(), "failed to fill whole buffer");
    ASSERT_EQ(decoded.error().frames().size(), 1u);
    EXPECT_EQ(decoded.error().frames()[0].message, "While parsing field 'id' in ChatPoseTable");
    // Compared with the error of a direct read of the same bytes, so this test does not depend on
    // how frames are laid out as text.
    EXPECT_EQ(catalog.error().causes()[1], decoded.error().text());
}

TEST_F(RepositoryTest, ArchiveWhoseLookupFailsCountsAsNotHoldingTheTable) {
    QraBuilder truncated{
        .namespaces = {{.label = "eor/portal",
                        .entries = {{.file_id = kTableId, .data = table_marked("x")}}}}};
    // The image gives the offsets of the index entries along with the bytes, which the cut below
    // needs.
    auto image = truncated.image();
    dir_.write("a.qra", image.bytes);
    auto repository = ContentRepository::from_qra_dir(dir_.path());
    ASSERT_TRUE(repository);
    // Cut the index after opening, so that the lookup's read fails.
    fs::resize_file(dir_.path() / "a.qra", image.entry_offset(0) + 10);
    auto catalog = repository->read_soul_emote_catalog();
    ASSERT_FALSE(catalog);
    ASSERT_EQ(catalog.error().causes().size(), 1u);
    // The read error is not passed on; the archive just drops out of the search, and the result is
    // the same missing asset message as for an empty directory.
    EXPECT_THAT(catalog.error().causes()[0],
                testing::StartsWith("Missing asset eor/portal:0x0E000007"));
}

TEST(MissingAssetError, NamesKeyDescriptionAndMountedPath) {
    // The mounted path is put into the message as given, and the error is a single message without
    // causes; the catalog adds its own message above it.
    EXPECT_EQ(missing_asset_error(kChatPoseTableKey, "chat pose table", "content"),
              ErrorChain::msg("Missing asset eor/portal:0x0E000007 (chat pose table) while reading "
                              "client data from content."));
}

} // namespace
} // namespace quellmar::content
