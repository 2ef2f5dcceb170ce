// SPDX-License-Identifier: MIT
// Round trips on layered content generated from fixed seeds: extract -> pack, extract --raw ->
// pack and repack each give one archive that serves every key as the archives did, and
// extracting that archive gives the same tree and manifest again.

#include "quellmar/test_support/archive_layout_reading.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;

const fs::path kQra = QRA_PATH;

// Labels that no folder could be named after as they are, beside ordinary ones.
const std::vector<std::string> kLabels = {"%25",        "../up",  "/lead",       ".hidden",
                                          "0E000007",   "a//b",   "caf\xC3\xA9", "eor/cell",
                                          "eor/portal", "sp ace", "x\x01y"};
// Declared by the lowest archive only, with no entry anywhere.
const std::string kDeclaredOnly = "void/none";

// 32 random bits at a time, from a fixed seed.
struct Random {
    std::mt19937 engine;
    std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

// Data that zstd shrinks, or noise that it cannot.
Bytes data_of(Random& random) {
    Bytes bytes(random() % 4 == 0 ? 0 : random() % 3000);
    const bool noise = random() % 3 == 0;
    const std::uint32_t seed = random();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = noise ? static_cast<std::uint8_t>(random())
                         : static_cast<std::uint8_t>("bow wave cheer "[(i + seed) % 15]);
    return bytes;
}

using Key = std::pair<std::string, std::uint32_t>;

// What the content serves, worked out from what was written rather than by qra: every key's
// winning entry, and every namespace that an archive declares.
struct ServedContent {
    std::map<Key, QraTestEntry> winners;
    std::set<std::string> labels;
};

// The flags byte that an entry's index record holds.
std::uint8_t flags_of(const QraTestEntry& entry) {
    return entry.flags.value_or(
        static_cast<std::uint8_t>((entry.compressed ? 0x01 : 0) | (entry.fallback ? 0x04 : 0)));
}

// The archives in the client's mount order (more namespaces first, then by file name), and for
// each key the first unmarked copy in that order, else the first copy.
ServedContent served_by(std::vector<std::pair<std::string, QraBuilder>> archives) {
    std::sort(archives.begin(), archives.end(), [](const auto& x, const auto& y) {
        if (x.second.namespaces.size() != y.second.namespaces.size())
            return x.second.namespaces.size() > y.second.namespaces.size();
        return x.first < y.first;
    });
    ServedContent served;
    std::set<Key> unmarked;
    for (const auto& [name, builder] : archives)
        for (const QraTestNamespace& namespace_ : builder.namespaces) {
            served.labels.insert(namespace_.label);
            for (const QraTestEntry& entry : namespace_.entries) {
                const Key key{namespace_.label, entry.file_id};
                const bool marked = (flags_of(entry) & 0x04) != 0;
                if (unmarked.contains(key) || (marked && served.winners.contains(key)))
                    continue;
                served.winners.insert_or_assign(key, entry);
                if (!marked)
                    unmarked.insert(key);
            }
        }
    return served;
}

// Several archives over a few namespaces and ids, so that many keys are held more than once:
// fallback marks, compressed and stored entries (compressed noise among them, whose frame is
// larger than its data), empty data, namespaces with no entries in some archives. Returns what
// the content serves.
ServedContent write_layered_content(const test_support::TempDir& dir, std::uint32_t seed) {
    Random random{std::mt19937(seed)};
    const std::size_t archives = 3 + random() % 3;
    std::vector<std::pair<std::string, QraBuilder>> written;
    for (std::size_t a = 0; a < archives; ++a) {
        QraBuilder builder;
        for (const std::string& label : kLabels) {
            if (random() % 3 == 0)
                continue;
            QraTestNamespace namespace_{.label = label};
            std::set<std::uint32_t> ids;
            for (std::size_t n = random() % 8; n > 0; --n)
                ids.insert(random() % 2 == 0 ? random() % 12 : random());
            for (const std::uint32_t id : ids) {
                QraTestEntry entry{.file_id = id,
                                   .data = data_of(random),
                                   .compressed = random() % 2 == 0,
                                   .fallback = random() % 4 == 0,
                                   .type_id = random() % 3,
                                   .storage_id = static_cast<std::uint8_t>(random())};
                // The flag bits and the reserved field that are carried, not interpreted.
                if (random() % 2 == 0) {
                    entry.flags =
                        static_cast<std::uint8_t>((entry.compressed ? 0x01 : 0) |
                                                  (entry.fallback ? 0x04 : 0) | (random() & 0xFA));
                    entry.reserved = static_cast<std::uint16_t>(random());
                }
                namespace_.entries.push_back(std::move(entry));
            }
            builder.namespaces.push_back(std::move(namespace_));
        }
        if (a == 0)
            builder.namespaces.push_back({.label = kDeclaredOnly});
        // In byte order, as an archive's namespace metadata must be.
        std::sort(
            builder.namespaces.begin(), builder.namespaces.end(),
            [](const QraTestNamespace& x, const QraTestNamespace& y) { return x.label < y.label; });
        const std::string name = fmt::format("layer{}.qra", a);
        dir.write("content/" + name, builder.build());
        written.emplace_back(name, std::move(builder));
    }
    return served_by(std::move(written));
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under `root` by its path relative to it, with its bytes; the manifest's lines
// without their "archive", "archive_name" and "archive_path", which name where each key came
// from.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).string()] = file_text(entry.path());
    std::istringstream lines(files.at(".qra-manifest.jsonl"));
    std::string manifest;
    for (std::string line; std::getline(lines, line);) {
        auto parsed = nlohmann::ordered_json::parse(line);
        for (const char* field : {"archive", "archive_name", "archive_path"})
            parsed.erase(field);
        manifest += parsed.dump() + "\n";
    }
    files[".qra-manifest.jsonl"] = manifest;
    return files;
}

// The paths whose bytes differ between two trees, or that only one of them holds: a short
// report where the trees themselves would fill the screen.
std::set<std::string> differing_paths(const std::map<std::string, std::string>& a,
                                      const std::map<std::string, std::string>& b) {
    std::set<std::string> paths;
    for (const auto& [path, bytes] : a)
        if (const auto found = b.find(path); found == b.end() || found->second != bytes)
            paths.insert(path);
    for (const auto& [path, bytes] : b)
        if (!a.contains(path))
            paths.insert(path);
    return paths;
}

class QraRoundTrip : public testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        served_ = write_layered_content(dir_, GetParam());
        keys_ = served_.winners.size();
    }

    // The archive, read by the format's layout alone, holds exactly the content's winners,
    // each with the data and every field of its index record that the format carries, and
    // declares every namespace of the content.
    void expect_every_field_of_the_winners(const std::string& archive) const {
        SCOPED_TRACE(archive);
        const test_support::LaidOutArchive read =
            test_support::read_archive_layout(dir_.path() / archive);
        EXPECT_EQ(std::set<std::string>(read.labels.begin(), read.labels.end()), served_.labels);
        std::set<Key> held;
        for (const test_support::LaidOutEntry& entry : read.entries) {
            const Key key{entry.label, entry.file_id};
            SCOPED_TRACE(fmt::format("{}:{}", key.first, key.second));
            EXPECT_TRUE(held.insert(key).second) << "held twice";
            const auto winner = served_.winners.find(key);
            ASSERT_NE(winner, served_.winners.end()) << "not served by the content";
            const QraTestEntry& expected = winner->second;
            EXPECT_EQ(entry.flags, flags_of(expected));
            EXPECT_EQ(entry.type_id, expected.type_id);
            EXPECT_EQ(entry.storage_id, expected.storage_id);
            EXPECT_EQ(entry.reserved, expected.reserved);
            EXPECT_EQ(entry.size, expected.data.size());
            EXPECT_TRUE(entry.data == expected.data);
        }
        EXPECT_EQ(held.size(), served_.winners.size());
    }

    // Runs qra with `args`, "{dir}" in them standing for the test's folder.
    ProcessResult qra(std::vector<std::string> args) const {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        options.time_limit_seconds = 120;
        for (auto& arg : args)
            arg =
                test_support::with_placeholders(std::move(arg), {{"{dir}", dir_.path().string()}});
        return test_support::run_process(kQra, args, options);
    }

    void qra_ok(const std::vector<std::string>& args) const {
        const ProcessResult result = qra(args);
        ASSERT_EQ(result.exit_status, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n"
                                         << result.err;
        EXPECT_EQ(result.err, "");
    }

    // `diff --content` of the content and `archive` finds every key served, by that archive,
    // with the same data, size and flags: none added, removed, changed or unreadable.
    void expect_served_alike(const std::string& archive) const {
        SCOPED_TRACE(archive);
        const ProcessResult diff =
            qra({"diff", "--content", "--json", "{dir}/content", "{dir}/" + archive});
        // Moves alone leave the status 0: the client reads the same bytes.
        EXPECT_EQ(diff.exit_status, 0) << diff.err;
        std::istringstream lines(diff.out);
        std::string last;
        for (std::string line; std::getline(lines, line);)
            last = line;
        const auto summary = nlohmann::json::parse(last);
        ASSERT_EQ(summary["type"], "summary") << last;
        EXPECT_EQ(summary["added"], 0) << last;
        EXPECT_EQ(summary["removed"], 0) << last;
        EXPECT_EQ(summary["changed"], 0) << last;
        EXPECT_EQ(summary["unreadable"], 0) << last;
        EXPECT_EQ(summary["moved"], keys_) << last;
        EXPECT_EQ(summary["content_compared"], true) << last;
    }

    test_support::TempDir dir_;
    ServedContent served_;
    std::size_t keys_ = 0;
};

TEST_P(QraRoundTrip, EachWayBackServesWhatTheContentServedAndExtractsTheSameTree) {
    ASSERT_GT(keys_, 20u);
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/packed.qra", "--jobs", "3"});
    expect_served_alike("packed.qra");

    qra_ok({"extract", "--raw", "{dir}/content", "{dir}/raw"});
    qra_ok({"pack", "{dir}/raw", "-o", "{dir}/raw.qra", "--jobs", "3"});
    expect_served_alike("raw.qra");

    qra_ok({"repack", "{dir}/content", "-o", "{dir}/repacked.qra"});
    expect_served_alike("repacked.qra");
    qra_ok({"repack", "--verify", "{dir}/content", "-o", "{dir}/verified.qra"});
    EXPECT_TRUE(file_text(dir_.path() / "verified.qra") == file_text(dir_.path() / "repacked.qra"));

    // A patch over content that serves nothing holds every key, as NEW's copy holds it.
    dir_.write("nothing/none.qra", QraBuilder{.namespaces = {{.label = kDeclaredOnly}}}.build());
    const ProcessResult patched =
        qra({"diff", "{dir}/nothing", "{dir}/content", "--patch", "{dir}/nothing/patch.qra"});
    EXPECT_EQ(patched.exit_status, 0) << patched.err;
    EXPECT_EQ(patched.err, "");

    for (const std::string archive :
         {"packed.qra", "raw.qra", "repacked.qra", "verified.qra", "nothing/patch.qra"})
        expect_every_field_of_the_winners(archive);

    // Out of each single archive again: the same files, the same manifest but for where each
    // key came from (every flag bit and the reserved field among it), the declared namespace
    // without entries among it.
    const auto tree = tree_of(dir_.path() / "tree");
    EXPECT_NE(
        tree.at(".qra-manifest.jsonl").find(R"({"type":"namespace","namespace":"void/none"})"),
        std::string::npos);
    EXPECT_NE(tree.at(".qra-manifest.jsonl").find(R"("reserved":)"), std::string::npos);
    for (const std::string archive :
         {"packed.qra", "raw.qra", "repacked.qra", "nothing/patch.qra"}) {
        SCOPED_TRACE(archive);
        const std::string again = archive.substr(archive.rfind('/') + 1);
        qra_ok({"extract", "{dir}/" + archive, "{dir}/again-" + again});
        EXPECT_EQ(differing_paths(tree_of(dir_.path() / ("again-" + again)), tree),
                  std::set<std::string>{});
    }
    // The raw trees of the content and of the raw round trip hold the same payloads.
    qra_ok({"extract", "--raw", "{dir}/raw.qra", "{dir}/raw-again"});
    EXPECT_EQ(differing_paths(tree_of(dir_.path() / "raw-again"), tree_of(dir_.path() / "raw")),
              std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Seeds, QraRoundTrip, testing::Values(1u, 2u, 3u));

} // namespace
} // namespace quellmar::tools
