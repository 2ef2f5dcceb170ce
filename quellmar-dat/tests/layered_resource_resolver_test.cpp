// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/descriptor_pool.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;

constexpr std::uint32_t kId = 0x0E000007;
// The one key the fake sources can hold. The archives built further down use the same label and
// id, so every test can look it up.
const ResourceKey kKey{"eor/portal", kId};

// What one fake source holds for kKey. Its metadata reports the source's number as the size,
// so that a result shows which source it came from.
struct Holding {
    // Appears: holds nothing when first asked, an unmarked copy from then on.
    enum class Kind { Nothing, Unmarked, Fallback, UnmarkedBroken, FallbackBroken, Appears };
    Kind kind = Kind::Nothing;
    bool repeatable = false; // what answer_metadata_by_key says of its answers
};

// Answers from its Holding and logs each question as "N:metadata" or "N:file". All sources of a
// test write to one log, so the log shows which were asked and in what order.
class FakeSource final : public ResourceSource {
public:
    // The log is kept by reference and must outlive the source.
    FakeSource(int number, Holding holding, std::vector<std::string>& calls)
        : number_(number), holding_(holding), calls_(calls) {}

    // The call is logged before anything is decided, so failed fetches show up too. Holding is
    // checked before breakage: a broken source asked for another key says "not found", not "failed
    // to recover". Fetches do not advance asked_, so an Appears source starts to hold its copy
    // only through a metadata question.
    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const override {
        calls_.push_back(fmt::format("{}:file", number_));
        if (!holds(key))
            return tl::unexpected(DatError::not_found(key.file_id));
        if (broken())
            return tl::unexpected(DatError::decompression_failed(key.file_id));
        return ByteBuffer::copy_of(bytes_of(fmt::format("from {}", number_)));
    }
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override {
        calls_.push_back(fmt::format("{}:metadata", number_));
        // Taken before the count goes up: the first question to an Appears source must see asked_
        // == 0 and find nothing, the second sees 1 and finds the copy. Counting first would make
        // Appears behave like Unmarked.
        const bool held = holds(key);
        ++asked_;
        if (!held)
            return std::nullopt;
        return ResourceMetadata{key.file_id, static_cast<std::uint32_t>(number_), fallback()};
    }
    // Goes through get_metadata_by_key, so it is logged as "N:metadata" and counted in asked_ just
    // the same. The expected logs therefore do not depend on which of the two the resolver calls.
    MetadataAnswer answer_metadata_by_key(const ResourceKey& key) const override {
        return {get_metadata_by_key(key), holding_.repeatable};
    }
    // Claims every namespace and logs nothing, so a source cannot be ruled out by namespace, and
    // asking this leaves no trace in the expected logs.
    bool has_namespace(std::string_view) const override { return true; }

private:
    using Kind = Holding::Kind;
    bool holds(const ResourceKey& key) const {
        if (holding_.kind == Kind::Nothing || (holding_.kind == Kind::Appears && asked_ == 0))
            return false;
        return key.namespace_ == kKey.namespace_ && key.file_id == kKey.file_id;
    }
    bool fallback() const {
        return holding_.kind == Kind::Fallback || holding_.kind == Kind::FallbackBroken;
    }
    // A broken source still holds the key: its metadata is answered as usual and just the fetch
    // fails. This is how a source can win the lookup and then fail to deliver.
    bool broken() const {
        return holding_.kind == Kind::UnmarkedBroken || holding_.kind == Kind::FallbackBroken;
    }

    int number_;
    Holding holding_;
    std::vector<std::string>& calls_;
    // Metadata questions so far, whatever the key. Mutable because the interface's queries are
    // const.
    mutable int asked_ = 0;
};

// With no second value, repeatable stays false: the answer may be different next time. The kSure
// constants set it to true.
constexpr Holding kNothing{Holding::Kind::Nothing};
constexpr Holding kUnmarked{Holding::Kind::Unmarked};
constexpr Holding kFallback{Holding::Kind::Fallback};
constexpr Holding kUnmarkedBroken{Holding::Kind::UnmarkedBroken};
constexpr Holding kFallbackBroken{Holding::Kind::FallbackBroken};
constexpr Holding kSureNothing{Holding::Kind::Nothing, true};
constexpr Holding kSureUnmarked{Holding::Kind::Unmarked, true};
constexpr Holding kSureFallback{Holding::Kind::Fallback, true};
constexpr Holding kSureUnmarkedBroken{Holding::Kind::UnmarkedBroken, true};
// Must not be marked repeatable, since its second answer differs from its first.
constexpr Holding kAppears{Holding::Kind::Appears};

// Sources are numbered from 1 in list order, which leaves 0 free to mean "no winner" in
// ResolveCase. Each call makes new sources with their own asked_ counts, even from the same
// holdings.
std::vector<ResourceSourceHandle> fake_sources(const std::vector<Holding>& holdings,
                                               std::vector<std::string>& calls) {
    std::vector<ResourceSourceHandle> handles;
    for (std::size_t i = 0; i < holdings.size(); ++i)
        handles.push_back(
            std::make_shared<FakeSource>(static_cast<int>(i + 1), holdings[i], calls));
    return handles;
}

struct ResolveCase {
    const char* name;
    std::vector<Holding> sources;
    int winner; // the number of the source whose copy wins, 0 for none
    // The two logs are separate because the fetch, given no memo, repeats the whole metadata
    // search before it asks the winner for the file.
    std::vector<std::string> metadata_calls;
    std::vector<std::string> file_calls;
    std::string file_error = ""; // the winner's or the resolver's error; empty: the data
};

void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

class LayeredResolution : public testing::TestWithParam<ResolveCase> {};

TEST_P(LayeredResolution, PrefersTheFirstUnmarkedCopyThenTheFirstFallback) {
    const ResolveCase& c = GetParam();
    // Declared before the resolver so that it is destroyed after the sources that refer to it.
    std::vector<std::string> calls;
    const LayeredResourceResolver resolver(fake_sources(c.sources, calls));

    const auto metadata = resolver.get_metadata_by_key(kKey);
    EXPECT_EQ(calls, c.metadata_calls);
    if (c.winner == 0) {
        EXPECT_FALSE(metadata);
    } else {
        ASSERT_TRUE(metadata);
        // A fake source reports its number as the size, so this checks which source won.
        EXPECT_EQ(metadata->size, static_cast<std::uint32_t>(c.winner));
    }

    // Drops the metadata lookup's questions, so that what follows is the fetch's own log.
    calls.clear();
    const auto file = resolver.get_file_by_key(kKey);
    EXPECT_EQ(calls, c.file_calls);
    // Judged apart from the winner: a broken source wins the metadata lookup and still fails here,
    // so winner can be 1 while file_error is set.
    if (c.file_error.empty()) {
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(bytes_of(*file), bytes_of(fmt::format("from {}", c.winner)));
    } else {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), c.file_error);
    }
}

// The id is printed as eight hex digits with its leading zero. The resolver gives this same text
// when it has no sources at all as when none of them holds the key.
const std::string kNotFound = "File ID 0E000007 not found in provider";
const std::string kBroken = "Failed to recover compressed file 0E000007";

// A fallback does not end the search, an unmarked copy does. With {fallback, nothing, unmarked},
// source 1 is noted, 2 and 3 are still asked, and 3 wins, so the fetch logs three metadata
// questions and "3:file". With {fallback, fallback, nothing}, all three are asked before the
// search returns to source 1. Once a winner is chosen its error is final: in {broken unmarked,
// unmarked}, source 2 is never asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayeredResolution,
    testing::Values(ResolveCase{"empty_list", {}, 0, {}, {}, kNotFound},
                    ResolveCase{"nobody_holds_the_key",
                                {kNothing, kNothing},
                                0,
                                {"1:metadata", "2:metadata"},
                                {"1:metadata", "2:metadata"},
                                kNotFound},
                    ResolveCase{"first_unmarked_copy_wins_and_later_sources_are_not_asked",
                                {kNothing, kUnmarked, kUnmarked},
                                2,
                                {"1:metadata", "2:metadata"},
                                {"1:metadata", "2:metadata", "2:file"}},
                    ResolveCase{"unmarked_copy_beats_an_earlier_fallback",
                                {kFallback, kNothing, kUnmarked},
                                3,
                                {"1:metadata", "2:metadata", "3:metadata"},
                                {"1:metadata", "2:metadata", "3:metadata", "3:file"}},
                    ResolveCase{"first_fallback_wins_when_no_unmarked_copy_exists",
                                {kFallback, kFallback, kNothing},
                                1,
                                {"1:metadata", "2:metadata", "3:metadata"},
                                {"1:metadata", "2:metadata", "3:metadata", "1:file"}},
                    ResolveCase{"winner_failure_is_returned_unchanged",
                                {kUnmarkedBroken, kUnmarked},
                                1,
                                {"1:metadata"},
                                {"1:metadata", "1:file"},
                                kBroken},
                    ResolveCase{"fallback_winner_failure_is_returned_unchanged",
                                {kFallbackBroken, kFallback},
                                1,
                                {"1:metadata", "2:metadata"},
                                {"1:metadata", "2:metadata", "1:file"},
                                kBroken}),
    test_support::CaseName());

// The fetch after a presence check, with the check's memo: what it asks, and that it gives
// what the same two calls give without the memo on sources in the same state.
struct MemoCase {
    const char* name;
    std::vector<Holding> sources;
    std::vector<std::string> file_calls; // what the fetch asks, given the memo
    std::string result;                  // the data ("from N") or the error text
};

void PrintTo(const MemoCase& c, std::ostream* out) {
    *out << c.name;
}

// Folds data and error into one string, so that two runs can be compared whether they succeed or
// fail. The fake data "from N" cannot be mistaken for one of the error texts.
std::string result_text(const DatResult<ByteBuffer>& file) {
    if (!file)
        return file.error().text();
    const auto bytes = bytes_of(*file);
    return std::string(bytes.begin(), bytes.end());
}

class LayeredResolutionWithMemo : public testing::TestWithParam<MemoCase> {};

// Runs check and fetch twice, first without a memo and then with one. The memo may save questions
// but must not change the outcome.
TEST_P(LayeredResolutionWithMemo, TheFetchTakesOnlyRepeatableAnswersFromThePresenceCheck) {
    const MemoCase& c = GetParam();
    std::vector<std::string> calls;
    // Each resolver gets sources of its own. Sharing them would carry asked_ over from the first
    // run, and an Appears source would already hold its copy when the second run's check began.
    const LayeredResourceResolver without_memo(fake_sources(c.sources, calls));
    // Same order as in the run with the memo, check first and then fetch, because the check is
    // what moves an Appears source on.
    const auto metadata_before = without_memo.get_metadata_by_key(kKey);
    const std::string result_before = result_text(without_memo.get_file_by_key(kKey));

    calls.clear();
    const LayeredResourceResolver resolver(fake_sources(c.sources, calls));
    LayeredLookupMemo memo;
    EXPECT_EQ(resolver.get_metadata_by_key(kKey, memo), metadata_before);
    // Leaves out the questions of the check, so that the log shows just what the fetch still had
    // to ask.
    calls.clear();
    const std::string result = result_text(resolver.get_file_by_key(kKey, memo));
    EXPECT_EQ(calls, c.file_calls);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(result, result_before);
}

// The fetch reuses the memo up to the first answer that is not repeatable and asks every source
// from there on. With {sure fallback, nothing, sure nothing, sure unmarked}, source 1 is taken
// from the memo, while 2, 3 and 4 are asked again although 3 and 4 were sure. With {appears, sure
// unmarked}, the check picks source 2, but the fetch asks source 1 again, finds its new copy and
// stops there.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayeredResolutionWithMemo,
    testing::Values(
        MemoCase{"repeatable_answers_are_not_asked_again",
                 {kSureNothing, kSureUnmarked, kSureUnmarked},
                 {"2:file"},
                 "from 2"},
        MemoCase{"nobody_holds_the_key_for_sure", {kSureNothing, kSureNothing}, {}, kNotFound},
        MemoCase{"a_sure_unmarked_copy_behind_a_sure_fallback",
                 {kSureFallback, kSureNothing, kSureUnmarked},
                 {"3:file"},
                 "from 3"},
        MemoCase{
            "the_first_of_sure_fallbacks", {kSureFallback, kSureFallback}, {"1:file"}, "from 1"},
        MemoCase{"from_the_first_answer_that_may_differ_every_source_is_asked_again",
                 {kSureFallback, kNothing, kSureNothing, kSureUnmarked},
                 {"2:metadata", "3:metadata", "4:metadata", "4:file"},
                 "from 4"},
        MemoCase{"an_answer_that_changed_since_the_check_is_seen",
                 {kAppears, kSureUnmarked},
                 {"1:metadata", "1:file"},
                 "from 1"},
        MemoCase{"a_winner_that_may_differ_is_asked_again",
                 {kSureNothing, kUnmarked},
                 {"2:metadata", "2:file"},
                 "from 2"},
        MemoCase{"the_winner_failure_is_returned_unchanged",
                 {kSureUnmarkedBroken, kSureUnmarked},
                 {"1:file"},
                 kBroken}),
    test_support::CaseName());

// Every answer here is repeatable, so a memo that was used would save all the metadata questions.
// Seeing them in the log shows that it was not.
TEST(LayeredResolutionWithMemo, IsIgnoredForAnotherKeyOrAnotherResolver) {
    std::vector<std::string> calls;
    const LayeredResourceResolver resolver(fake_sources({kSureNothing, kSureUnmarked}, calls));
    // Writes to the same log, and its single source is number 1 as well. The log is cleared before
    // each step, so a "1:" entry belongs to the resolver just asked.
    const LayeredResourceResolver other(fake_sources({kSureUnmarked}, calls));
    LayeredLookupMemo memo;
    ASSERT_TRUE(resolver.get_metadata_by_key(kKey, memo));

    calls.clear();
    // Differs from the memo's key in the id alone; the next key differs in the namespace alone.
    // Matching on half the key would wrongly reuse the answers for kKey.
    const ResourceKey another_id{kKey.namespace_, kId + 1};
    EXPECT_EQ(resolver.get_file_by_key(another_id, memo).error().text(),
              "File ID 0E000008 not found in provider");
    EXPECT_EQ(calls, (std::vector<std::string>{"1:metadata", "2:metadata"}));

    calls.clear();
    const ResourceKey another_namespace{"eor/cell", kId};
    EXPECT_FALSE(resolver.get_file_by_key(another_namespace, memo));
    EXPECT_EQ(calls, (std::vector<std::string>{"1:metadata", "2:metadata"}));

    calls.clear();
    // The memo describes a resolver whose source 1 holds nothing and whose source 2 wins. Applied
    // to this one, it would point past the end of a list of one source.
    EXPECT_EQ(result_text(other.get_file_by_key(kKey, memo)), "from 1");
    EXPECT_EQ(calls, (std::vector<std::string>{"1:metadata", "1:file"}));

    calls.clear();
    // A memo that no check has filled saves nothing: the fetch asks just as it does when given
    // none.
    EXPECT_EQ(result_text(resolver.get_file_by_key(kKey, LayeredLookupMemo())), "from 2");
    EXPECT_EQ(calls, (std::vector<std::string>{"1:metadata", "2:metadata", "2:file"}));
}

// An archive in memory with one entry, the key's. It throws on failure because GoogleTest's ASSERT
// macros need a function returning void, and this one returns the handle.
ResourceSourceHandle archive_holding(std::string_view data, bool fallback) {
    auto reader = test_support::open_in_memory(test_support::QraBuilder{
        .namespaces = {
            {.label = "eor/portal",
             .entries = {{.file_id = kId,
                          .data = bytes_of(data),
                          .compressed = true,
                          .fallback = fallback}}}}}.build());
    if (!reader)
        throw std::runtime_error(reader.error().text());
    return std::make_shared<QraReader>(std::move(*reader));
}

TEST(LayeredResolverOverArchives, ReadsTheUnmarkedCopyBehindAFallback) {
    const LayeredResourceResolver resolver(
        {archive_holding("fallback copy", true), archive_holding("unmarked copy", false)});
    // Both texts are 13 bytes long, so the size does not tell the copies apart. The false fallback
    // flag does, and so does the data below.
    EXPECT_EQ(resolver.get_metadata_by_key(kKey), (ResourceMetadata{kId, 13, false}));
    const auto file = resolver.get_file_by_key(kKey);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(bytes_of(*file), bytes_of("unmarked copy"));
}

TEST(LayeredResolverOverArchives, AnInvalidLabelIsNotFound) {
    const LayeredResourceResolver resolver({archive_holding("copy", false)});
    // An empty label is not a valid namespace. The lookup reports this as a plain miss rather than
    // as an error of its own, and since the text names just the id, it is the same as for a
    // missing file.
    const ResourceKey key{"", kId};
    EXPECT_FALSE(resolver.get_metadata_by_key(key));
    const auto file = resolver.get_file_by_key(key);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), kNotFound);
}

TEST(LayeredResolverOverArchives, KeepsItsSourcesAliveUntilReleased) {
    ResourceSourceHandle source = archive_holding("copy", false);
    // Observes the source without owning it, so it expires as soon as the last owner lets go.
    const std::weak_ptr<const ResourceSource> watch = source;
    // The handle is moved in, not copied, which leaves the resolver as the sole owner. It lives in
    // a unique_ptr so that it can be destroyed in the middle of the test.
    auto resolver = std::make_unique<LayeredResourceResolver>(
        std::vector<ResourceSourceHandle>{std::move(source)});
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(resolver->get_file_by_key(kKey));
    resolver.reset();
    EXPECT_TRUE(watch.expired());
}

// An archive in memory whose reads are logged and can be made to fail.
struct MemoryArchive {
    // Shared with the source inside the reader, so a test can still inspect reads or set
    // read_error once the archive is open.
    std::shared_ptr<test_support::MemorySourceState> state;
    ResourceSourceHandle source;
};

QraBuilder portal_archive(std::vector<QraTestEntry> entries) {
    return QraBuilder{.namespaces = {{.label = "eor/portal", .entries = std::move(entries)}}};
}

// Opening the archive already reads its header and namespace metadata, and those reads are logged.
// A test that counts reads has to clear the log first.
MemoryArchive memory_archive(std::vector<QraTestEntry> entries) {
    auto [source, state] = test_support::memory_source(portal_archive(std::move(entries)).build());
    auto reader = QraReader::from_source(std::move(source));
    if (!reader)
        throw std::runtime_error(reader.error().text());
    return {state, std::make_shared<QraReader>(std::move(*reader))};
}

QraTestEntry copy_of_key(std::string_view data) {
    return {.file_id = kId, .data = bytes_of(data), .compressed = true};
}

// Ids around the key's, without it.
std::vector<QraTestEntry> other_ids() {
    std::vector<QraTestEntry> entries;
    // Three ids on each side of the key, so an archive without it has to search its index before
    // it can say so.
    for (std::uint32_t id : {kId - 3, kId - 2, kId - 1, kId + 1, kId + 2, kId + 3})
        entries.push_back({.file_id = id, .data = bytes_of("other")});
    return entries;
}

TEST(LayeredResolverOverArchives, TheFetchReadsNothingFromAnArchiveThatHasAnsweredForSure) {
    const MemoryArchive without = memory_archive(other_ids());
    const MemoryArchive with = memory_archive({copy_of_key("the copy")});
    const LayeredResourceResolver resolver({without.source, with.source});

    // These direct questions read the archives' indexes too, which is why the log is cleared
    // before the check is counted.
    EXPECT_FALSE(without.source->answer_metadata_by_key(kKey).metadata);
    EXPECT_TRUE(without.source->answer_metadata_by_key(kKey).repeatable);
    // A copy found might not be readable the next time.
    EXPECT_FALSE(with.source->answer_metadata_by_key(kKey).repeatable);
    without.state->reads.clear();
    LayeredLookupMemo memo;
    ASSERT_TRUE(resolver.get_metadata_by_key(kKey, memo));
    // A bisection of six entries reads three.
    EXPECT_EQ(without.state->reads.size(), 3u);

    // Both logs are emptied here, so the counts below belong to the fetch alone.
    without.state->reads.clear();
    with.state->reads.clear();
    const auto file = resolver.get_file_by_key(kKey, memo);
    EXPECT_EQ(result_text(file), "the copy");
    EXPECT_TRUE(without.state->reads.empty());
    // The winner is asked again, then its own fetch looks the entry up and reads the payload.
    EXPECT_EQ(with.state->reads.size(), 3u);

    // Without the memo, the fetch asks again.
    without.state->reads.clear();
    EXPECT_EQ(result_text(resolver.get_file_by_key(kKey)), "the copy");
    EXPECT_EQ(without.state->reads.size(), 3u);
}

// A failed lookup must not be remembered as a sure "not here", or the fetch would go on skipping
// an archive that has recovered.
TEST(LayeredResolverOverArchives, AnArchiveWhoseLookupFailedIsAskedAgainByTheFetch) {
    const MemoryArchive first = memory_archive({copy_of_key("first copy")});
    const MemoryArchive second = memory_archive({copy_of_key("second copy")});
    const LayeredResourceResolver resolver({first.source, second.source});

    // The first archive's index cannot be read during the check: it counts as not holding
    // the key, and its answer may differ next time.
    first.state->read_error = platform::IoError::from_errno(EIO);
    EXPECT_FALSE(first.source->answer_metadata_by_key(kKey).repeatable);
    LayeredLookupMemo memo;
    const auto metadata = resolver.get_metadata_by_key(kKey, memo);
    ASSERT_TRUE(metadata);
    // The length of "second copy"; "first copy" would give 10.
    EXPECT_EQ(metadata->size, 11u);

    // The first archive can be read again, and the fetch goes back to it. The result is then a
    // different copy from the one the check described, 10 bytes and not 11, just as two calls
    // without a memo would give.
    first.state->read_error.reset();
    EXPECT_EQ(result_text(resolver.get_file_by_key(kKey, memo)), "first copy");
}

// The reverse of the test before: here the first archive answers the check and fails afterwards.
// The memo must not tie the fetch to that winner.
TEST(LayeredResolverOverArchives, AWinnerWhoseLookupFailsInTheFetchIsPassedOver) {
    const MemoryArchive first = memory_archive({copy_of_key("first copy")});
    const MemoryArchive second = memory_archive({copy_of_key("second copy")});
    const LayeredResourceResolver resolver({first.source, second.source});
    LayeredLookupMemo memo;
    const auto metadata = resolver.get_metadata_by_key(kKey, memo);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->size, 10u);

    // Damage met after the check: the first archive no longer answers, as when it is asked
    // afresh, so the second one's copy is served.
    first.state->read_error = platform::IoError::from_errno(EIO);
    EXPECT_EQ(result_text(resolver.get_file_by_key(kKey, memo)), "second copy");
    // The same result without the memo shows that the memo did not alter the outcome.
    EXPECT_EQ(result_text(resolver.get_file_by_key(kKey)), "second copy");
}

// An archive whose file is reopened from a pool answers for the file as mounted: a reopened
// file is read only once found to be the same. So the fetch keeps its "not here", as it
// would keep that of a file held open, even when the archive has been replaced since.
TEST(LayeredResolverOverArchives, AReopenedArchiveThatLacksTheKeyIsNotAskedAgainByTheFetch) {
    namespace fs = std::filesystem;
    const test_support::TempDir dir;
    const fs::path without_path = dir.write("a.qra", portal_archive(other_ids()).build());
    const fs::path with_path =
        dir.write("b.qra", portal_archive({copy_of_key("b's copy")}).build());
    // One descriptor for both: reading one archive closes the other's file.
    const auto pool = std::make_shared<DescriptorPool>(1);
    std::vector<ResourceSourceHandle> sources;
    for (const fs::path& path : {without_path, with_path}) {
        auto reader = QraReader::open(path);
        ASSERT_TRUE(reader) << reader.error().text();
        // The path given here is the one that appears in the error text at the end of the test.
        ASSERT_TRUE(reader->share_descriptors(pool, path.string()));
        sources.push_back(std::make_shared<QraReader>(std::move(*reader)));
    }
    // a.qra's file was closed when b.qra's was shared, and is reopened to answer.
    EXPECT_TRUE(sources[0]->answer_metadata_by_key(kKey).repeatable);
    const LayeredResourceResolver resolver(sources);
    LayeredLookupMemo memo;
    // The check leaves two answers in the memo: a.qra's sure "not here" and the copy found in
    // b.qra.
    ASSERT_TRUE(resolver.get_metadata_by_key(kKey, memo));

    // Between the check and the fetch, a.qra is replaced by an archive that holds the key.
    const fs::path replacement = dir.write("a.new", portal_archive({copy_of_key("new")}).build());
    // The rename puts another file under the old path instead of changing the mounted file's
    // contents, so the next reopening by path meets a different file.
    fs::rename(replacement, without_path);
    // The replacement holds the key and comes first in the list, so "new" here would mean that
    // a.qra had been asked again.
    EXPECT_EQ(result_text(resolver.get_file_by_key(kKey, memo)), "b's copy");
    // Asked afresh, a.qra is reopened, found to be another file, and fails the fetch rather
    // than letting b.qra serve.
    const auto afresh = resolver.get_file_by_key(kKey);
    // Unlike the read errors in the tests above, which count as not holding the key, a replaced
    // file ends the fetch with an error.
    ASSERT_FALSE(afresh);
    EXPECT_EQ(afresh.error().text(),
              fmt::format("Failed to open file at {}: {}", without_path.string(),
                          platform::IoError::file_changed().text()));
}

} // namespace
} // namespace quellmar::dat
