// SPDX-License-Identifier: MIT
// The digests of served keys: known answers of each algorithm, one read per shared payload,
// the same list whatever the number of workers, damage told per key, and the list read back
// and refused when its text is not what a list holds.

#include "layered_fixture.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/digest.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::toolkit {
namespace {

using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;

// Feeds the text in pieces of the given length, the last one shorter if need be. An empty text
// makes no call to update at all, so finish gives the digest of no data. The piece must not be 0,
// or the loop would never advance.
Digest digest_of(DigestAlgorithm algorithm, std::string_view text, std::size_t piece) {
    auto hasher = Hasher::make(algorithm);
    EXPECT_TRUE(hasher);
    for (std::size_t at = 0; at < text.size(); at += piece)
        hasher->update(text.substr(at, piece));
    return hasher->finish();
}

TEST(Digest, EachAlgorithmGivesWhatItsToolWritesWholeOrInPieces) {
    // The expected digests are written out with their algorithm's prefix, so tagged() is checked
    // along with the hashing.
    struct Known {
        DigestAlgorithm algorithm;
        std::string_view text;
        std::string tagged;
    };
    for (const Known& known : {
             Known{DigestAlgorithm::sha256, "abc",
                   "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             Known{DigestAlgorithm::blake2b_256, "abc",
                   "blake2b-256:"
                   "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
             Known{DigestAlgorithm::xxh128, "abc", "xxh128:06b05ab6733a618578af5f94892f3950"},
             Known{DigestAlgorithm::xxh128, "", "xxh128:99aa06d3014798d86001c324468d497f"},
         }) {
        // With a piece of 100, "abc" goes in as one update; with 1, it takes three. Both must give
        // the same digest.
        EXPECT_EQ(digest_of(known.algorithm, known.text, 100).tagged(), known.tagged);
        EXPECT_EQ(digest_of(known.algorithm, known.text, 1).tagged(), known.tagged);
        // A hasher starts again after each digest.
        auto hasher = Hasher::make(known.algorithm);
        hasher->update(std::string_view("something else"));
        (void)hasher->finish();
        // For the empty text this makes an update with no bytes, where digest_of makes none; both
        // must give the same digest.
        hasher->update(known.text);
        EXPECT_EQ(hasher->finish().tagged(), known.tagged);
    }
}

// Copies each reported key in order, so the tests can find a key by its position in the list.
class Collected final : public DigestObserver {
public:
    void key(const DigestedKey& key) override { keys.push_back(key); }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {}
    std::vector<DigestedKey> keys;
};

// Every test of digest_content uses this one label, "eor/cell", and the root check below repeats
// it when it rebuilds the covered lines.
MountedArchive archive_of(std::vector<QraTestEntry> entries) {
    return content::testing_fixture::mounted_in_memory("content/a.qra", std::move(entries),
                                                       "eor/cell");
}

TEST(DigestContent, AShareOfOnePayloadIsReadOnceAndEveryKeyGetsItsDigest) {
    std::vector<QraTestEntry> entries = {
        {.file_id = 1, .data = bytes_of("shared"), .compressed = true},
        {.file_id = 5, .data = bytes_of("alone")}};
    // Built only to learn where the payload of key 1 lies and how long it is when compressed. The
    // keys added below point there, which works as long as the builder puts that payload at the
    // same offset in the final archive.
    const auto first =
        QraBuilder{.namespaces = {{.label = "eor/cell", .entries = entries}}}.image();
    // Keys 2 to 4 bring an empty payload of their own and take the offset and compressed size of
    // key 1, so four index entries share one stored payload.
    for (std::uint32_t id = 2; id <= 4; ++id)
        entries.push_back({.file_id = id,
                           .data = bytes_of("shared"),
                           .compressed = true,
                           .payload = test_support::Bytes{},
                           .offset = first.entries[0].offset,
                           .comp_size = first.entries[0].comp_size});
    // The entries were added as 1, 5, 2, 3, 4. Sorting puts them in the order of their ids, which
    // the checks below rely on when they look for key id at position id - 1.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.file_id < b.file_id; });
    const std::vector<MountedArchive> archives = {archive_of(entries)};
    Collected collected;
    auto summary = digest_content(archives, {.jobs = 3}, collected);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->keys, 5U);
    EXPECT_EQ(summary->payloads_digested, 2U);
    // Bytes are counted per key, not per read: four keys of 6 bytes and one of 5 make 29, although
    // only two payloads were digested.
    EXPECT_EQ(summary->bytes, 4 * 6 + 5U);
    ASSERT_EQ(collected.keys.size(), 5U);
    const Digest shared = digest_of(DigestAlgorithm::sha256, "shared", 64);
    for (std::uint32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(collected.keys[id - 1].file_id, id);
        EXPECT_EQ(*collected.keys[id - 1].digest,
                  id == 5 ? digest_of(DigestAlgorithm::sha256, "alone", 64) : shared);
    }
    // The root is the digest of the covered lines.
    auto root = DigestRoot::make(DigestAlgorithm::sha256);
    std::string covered;
    // Each line is built from the digest, the size, the label and the id, and ends with a newline.
    // The archive's name is not passed, so it plays no part in the root.
    for (const DigestedKey& key : collected.keys)
        covered += digest_list_covered(*key.digest, key.entry.size, "eor/cell", key.file_id) + "\n";
    EXPECT_EQ(*summary->root, digest_of(DigestAlgorithm::sha256, covered, 1000));
}

TEST(DigestContent, OneWorkerOrSevenTellTheSameKeysInTheSameOrderAcrossManyStretches) {
    std::vector<QraTestEntry> entries;
    // Ids 50000 to 69999 repeat the data of 0 to 19999, sometimes stored another way: id 0 is
    // compressed and id 50000, with the same "0", is not. Their digests must still agree, since
    // the digest is of the data and not of the stored bytes.
    for (std::uint32_t id = 0; id < 70000; ++id)
        entries.push_back({.file_id = id,
                           .data = bytes_of(std::to_string(id % 50000)),
                           .compressed = id % 3 == 0});
    const std::vector<MountedArchive> archives = {archive_of(std::move(entries))};
    Collected one;
    Collected seven;
    const auto a = digest_content(archives, {.algorithm = DigestAlgorithm::xxh128, .jobs = 1}, one);
    const auto b =
        digest_content(archives, {.algorithm = DigestAlgorithm::xxh128, .jobs = 7}, seven);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->root, b->root);
    // Both sizes are asserted before the loop, which indexes the two lists together.
    ASSERT_EQ(one.keys.size(), 70000U);
    ASSERT_EQ(seven.keys.size(), 70000U);
    for (std::size_t i = 0; i < one.keys.size(); ++i) {
        ASSERT_EQ(one.keys[i].file_id, seven.keys[i].file_id);
        ASSERT_EQ(one.keys[i].digest, seven.keys[i].digest);
        // Agreement between the two runs would not show that either is right, so each digest is
        // also computed from the text that the key was given.
        ASSERT_EQ(*one.keys[i].digest,
                  digest_of(DigestAlgorithm::xxh128, std::to_string(i % 50000), 64));
    }
}

TEST(DigestContent, DamagedDataGetsTheReadersErrorAndTheContentNoRoot) {
    const std::vector<MountedArchive> archives = {
        archive_of({{.file_id = 1, .data = bytes_of("fine")},
                    {.file_id = 2,
                     .data = bytes_of("whatever"),
                     .compressed = true,
                     .payload = bytes_of("garbage!")}})};
    Collected collected;
    auto summary = digest_content(archives, {.jobs = 2}, collected);
    // A payload that cannot be read does not fail the call; it is counted in the summary and told
    // with its key.
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->unreadable, 1U);
    // The root covers the digest of every key, so one key without a digest leaves the whole
    // content without a root.
    EXPECT_FALSE(summary->root);
    ASSERT_EQ(collected.keys.size(), 2U);
    EXPECT_TRUE(collected.keys[0].digest);
    EXPECT_FALSE(collected.keys[1].digest);
    ASSERT_TRUE(collected.keys[1].read_error);
    EXPECT_EQ(collected.keys[1].read_error->text(), "Failed to recover compressed file 00000002");
}

TEST(DigestList, KeysAndArchivesOfAnyBytesComeBackAsTheyWere) {
    const test_support::TempDir dir;
    // The names hold what the list gives a meaning to: the space between fields, the colon before
    // the id, the percent sign of an escape and the newline that ends a line, with bytes beyond
    // ASCII besides.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"eor/a b", "my archive.qra"}, {"eor/caf\xC3\xA9", "100%.qra"}, {"eor/x:y", "a\nb.qra"}};
    std::string text = digest_list_header(DigestAlgorithm::blake2b_256);
    auto root = DigestRoot::make(DigestAlgorithm::blake2b_256);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Digest digest = digest_of(DigestAlgorithm::blake2b_256, std::to_string(i), 10);
        text += digest_list_line(digest, static_cast<std::uint64_t>(i), keys[i].first, 7,
                                 keys[i].second);
        // The root takes the same digest, size, label and id as the line just written, in the same
        // order, so that it matches the lines when the list is read back.
        root->add(digest, i, keys[i].first, 7);
    }
    // The space is written as %20, because a plain one would split the key and make a fifth field.
    EXPECT_NE(text.find("eor/a%20b:0x00000007 my%20archive.qra\n"), std::string::npos) << text;
    // A literal percent sign becomes %25, so that it cannot be taken for the start of an escape
    // when read back.
    EXPECT_NE(text.find("eor/caf%C3%A9:0x00000007 100%25.qra\n"), std::string::npos) << text;
    text += digest_list_root_line(root->finish(), keys.size(), 3);
    const auto path = dir.write("list", bytes_of(text));
    auto reader = DigestListReader::open(path);
    ASSERT_TRUE(reader) << reader.error().causes().at(0);
    EXPECT_EQ(reader->algorithm(), DigestAlgorithm::blake2b_256);
    for (const auto& [label, archive] : keys) {
        auto line = reader->next();
        // There are two things to check: whether reading worked, and whether it gave a line. The
        // end of the list is a successful read without a line, which is what the checks after the
        // loop expect.
        ASSERT_TRUE(line && *line) << (line ? "" : line.error().causes().at(0));
        EXPECT_EQ((*line)->key.namespace_, label);
        EXPECT_EQ((*line)->key.file_id, 7U);
        EXPECT_EQ((*line)->archive, archive);
    }
    auto end = reader->next();
    ASSERT_TRUE(end) << end.error().causes().at(0);
    EXPECT_FALSE(*end);
    EXPECT_EQ(reader->totals().keys, 3U);
    EXPECT_TRUE(is_digest_list(path));
}

struct RefusedLine {
    const char* name;
    std::string line; // the one key line of a list
    std::string cause;
};

class DigestListLine : public testing::TestWithParam<RefusedLine> {};

TEST_P(DigestListLine, IsRefusedNamingTheLine) {
    const test_support::TempDir dir;
    const auto path =
        dir.write("list", bytes_of("qra-digest-list 1 xxh128\n" + GetParam().line + "\n"));
    auto totals = check_digest_list(path);
    ASSERT_FALSE(totals);
    EXPECT_EQ(totals.error().message(), "refusing the digest list " + path.string());
    EXPECT_EQ(totals.error().causes(), std::vector<std::string>{GetParam().cause});
}

// The xxh128 digest of "abc" from the known answers above, which is why the lines give the size as
// 3.
const std::string kDigest = "xxh128:06b05ab6733a618578af5f94892f3950";

// Each line departs from a valid one in a single way, so the cause can only come from that. %61
// stands for a plain "a", which needs no escape, and is refused; the two spaces leave an empty
// field between them, making five fields instead of four.
INSTANTIATE_TEST_SUITE_P(
    Lines, DigestListLine,
    testing::Values(
        RefusedLine{"upper_case_digest",
                    "xxh128:06B05AB6733A618578AF5F94892F3950 3 eor/a:0x00000001 a.qra",
                    "line 2: expected a digest such as xxh128:00000000000000000000000000000000 "
                    "(32 lower-case hexadecimal digits)"},
        RefusedLine{"other_algorithm",
                    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 "
                    "eor/a:0x00000001 a.qra",
                    "line 2: expected a digest such as xxh128:00000000000000000000000000000000 "
                    "(32 lower-case hexadecimal digits)"},
        RefusedLine{"size_with_leading_zero", kDigest + " 03 eor/a:0x00000001 a.qra",
                    "line 2: expected the size in bytes, a decimal number"},
        RefusedLine{"escape_not_needed", kDigest + " 3 eor/%61:0x00000001 a.qra",
                    "line 2: expected a key such as eor/portal:0x0E000007"},
        RefusedLine{"id_in_lower_case", kDigest + " 3 eor/a:0x0000000a a.qra",
                    "line 2: expected a key such as eor/portal:0x0E000007"},
        RefusedLine{"two_spaces", kDigest + "  3 eor/a:0x00000001 a.qra",
                    "line 2: a key line is \"xxh128:HEX SIZE KEY ARCHIVE\", four fields "
                    "separated by single spaces"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::toolkit
