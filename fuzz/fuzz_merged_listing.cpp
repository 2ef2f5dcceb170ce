// SPDX-License-Identifier: MIT
// Mounts up to four archives from arbitrary bytes, in order, and lists the merged content.
// The listing must be the layered resolver's view of the same archives: every listed key is
// served from exactly the copy the listing names as its winner, its copies are those that
// key_provenance finds, and every key that the resolver serves for an id held by some archive
// is listed. A listing narrowed to one namespace and a few ids is the full listing's part.
//
// Input: the archives separated by kArchiveSeparator (archive_set.hpp), in mount order; one
// that does not open is left out, as if it were not there.
#include "archive_set.hpp"
#include "byte_source.hpp"
#include "fuzz_check.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using quellmar::content::ArchiveCopy;
using quellmar::content::CopyState;
using quellmar::content::KeyProvenance;
using quellmar::content::ListedKey;
using quellmar::content::ListingFilter;
using quellmar::content::ListingObserver;
using quellmar::content::MountedArchive;
using quellmar::dat::ByteBuffer;
using quellmar::dat::DatError;
using quellmar::dat::DatResult;
using quellmar::dat::LayeredResourceResolver;
using quellmar::dat::NamespaceSpan;
using quellmar::dat::QraReader;
using quellmar::dat::QraSpanEntries;
using quellmar::dat::ResourceKey;
using quellmar::dat::ResourceMetadata;
using quellmar::dat::ResourceNamespace;
using quellmar::dat::ResourceSource;
using quellmar::dat::ResourceSourceHandle;
using quellmar::fuzz::require;

constexpr std::size_t kMostArchives = 4;

// An archive as the resolver's source, which notes that it served a key instead of reading
// the data: which source serves a key is what is compared, and the reading itself is
// fuzz_archive's.
class ServingSource final : public ResourceSource {
public:
    ServingSource(std::shared_ptr<const QraReader> reader, std::size_t archive,
                  std::optional<std::size_t>& served_by)
        : reader_(std::move(reader)), archive_(archive), served_by_(served_by) {}

    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey&) const override {
        served_by_ = archive_;
        return ByteBuffer();
    }
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override {
        return reader_->get_metadata_by_key(key);
    }
    bool has_namespace(std::string_view namespace_) const override {
        return reader_->has_namespace(namespace_);
    }

private:
    std::shared_ptr<const QraReader> reader_;
    std::size_t archive_;
    std::optional<std::size_t>& served_by_;
};

// A listed key, kept beyond the observer's call.
struct Listed {
    ResourceNamespace namespace_;
    std::uint32_t file_id;
    std::vector<ArchiveCopy> copies;
    std::size_t winner;
    std::size_t archives_holding;
};

class Collector final : public ListingObserver {
public:
    std::vector<Listed> keys;
    std::set<std::pair<std::size_t, ResourceNamespace::Bytes>> told_out_of_order;

    void key(const ListedKey& key) override {
        require(key.namespace_ != nullptr, "a listed key has a namespace");
        keys.push_back({*key.namespace_, key.file_id,
                        std::vector<ArchiveCopy>(key.copies.begin(), key.copies.end()), key.winner,
                        key.archives_holding});
    }
    void span_out_of_order(std::size_t archive, const ResourceNamespace& namespace_,
                           std::uint32_t) override {
        require(told_out_of_order.insert({archive, namespace_.bytes()}).second,
                "a span out of order is told once");
    }
    void index_read_failed(std::size_t, const ResourceNamespace&, const DatError&) override {
        require(false, "the index of an archive in memory reads whole");
    }
};

bool same_copy(const ArchiveCopy& x, const ArchiveCopy& y) {
    return x.archive == y.archive && x.index_position == y.index_position && x.entry == y.entry &&
           x.state == y.state;
}

bool same_copies(const std::vector<ArchiveCopy>& a, const std::vector<ArchiveCopy>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_copy);
}

// Every copy that key_provenance finds is listed in the same state; the listing may show more:
// in a span out of order, entries that no lookup reaches, which key_provenance never meets.
bool provenance_within_listing(const std::vector<ArchiveCopy>& found,
                               const std::vector<ArchiveCopy>& listed) {
    for (const ArchiveCopy& copy : found)
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const ArchiveCopy& other) { return same_copy(copy, other); }))
            return false;
    return std::all_of(listed.begin(), listed.end(), [&](const ArchiveCopy& copy) {
        return copy.state == CopyState::unreachable ||
               copy.state == CopyState::unreachable_duplicate ||
               std::any_of(found.begin(), found.end(),
                           [&](const ArchiveCopy& other) { return same_copy(copy, other); });
    });
}

class LayeredContent {
public:
    explicit LayeredContent(std::span<const std::uint8_t> input) {
        std::vector<ResourceSourceHandle> sources;
        for (const auto bytes : quellmar::fuzz::split_archives(input, kMostArchives)) {
            auto reader =
                QraReader::from_source(std::make_unique<quellmar::fuzz::ByteSource>(bytes));
            if (!reader)
                continue;
            auto shared = std::make_shared<const QraReader>(std::move(*reader));
            sources.push_back(
                std::make_shared<const ServingSource>(shared, archives_.size(), served_by_));
            archives_.push_back({"layer_" + std::to_string(archives_.size()) + ".qra", shared});
        }
        resolver_.emplace(std::move(sources));
    }

    const std::vector<MountedArchive>& archives() const { return archives_; }

    // The listed key is served, from the listing's winner, which is the copy that its
    // archive's lookup returns; key_provenance finds the same copies in the same states.
    void check_listed(const Listed& listed) {
        const ResourceKey key{listed.namespace_.as_str(), listed.file_id};
        require(!listed.copies.empty() && listed.winner < listed.copies.size(),
                "a listed key has a winning copy");
        const ArchiveCopy& winner = listed.copies[listed.winner];
        require(winner.state == CopyState::wins, "the winner wins");
        require(winner.entry.file_id == listed.file_id, "every copy carries the key's id");

        const auto metadata = resolver_->get_metadata_by_key(key);
        require(metadata.has_value(), "the resolver serves every listed key");
        require(*metadata ==
                    ResourceMetadata{listed.file_id, winner.entry.size, winner.entry.fallback()},
                "the resolver's metadata is the winner's");
        served_by_.reset();
        (void)resolver_->get_file_by_key(key);
        require(served_by_ == winner.archive, "the resolver serves the winner's archive");
        const auto found = archives_[winner.archive].reader->locate_entry_in_namespace(
            key.namespace_, key.file_id);
        require(found && found->position == winner.index_position && found->entry == winner.entry,
                "the winner is the copy that its archive's lookup returns");

        const KeyProvenance provenance = quellmar::content::key_provenance(archives_, key);
        require(provenance.failures.empty(), "lookups in memory do not fail");
        const ArchiveCopy* found_winner = provenance.winning_copy();
        require(found_winner != nullptr && same_copy(*found_winner, winner),
                "key_provenance names the same winner");
        require(provenance_within_listing(provenance.copies, listed.copies),
                "key_provenance finds the listed copies in the same states");

        std::size_t holding = 0;
        for (std::size_t i = 0; i < listed.copies.size(); ++i) {
            const ArchiveCopy& copy = listed.copies[i];
            require(copy.entry.file_id == listed.file_id, "every copy carries the key's id");
            if (i == 0 || copy.archive != listed.copies[i - 1].archive) {
                require(i == 0 || copy.archive > listed.copies[i - 1].archive,
                        "copies come in mount order");
                ++holding;
            } else {
                require(copy.index_position > listed.copies[i - 1].index_position,
                        "an archive's copies come in index order");
            }
        }
        require(holding == listed.archives_holding, "archives_holding counts the archives");
    }

    // Every key that the resolver serves for an id held by some archive is listed.
    void check_complete(const std::vector<Listed>& keys) const {
        std::set<std::pair<ResourceNamespace::Bytes, std::uint32_t>> listed;
        for (const Listed& key : keys)
            listed.insert({key.namespace_.bytes(), key.file_id});
        for (const MountedArchive& archive : archives_) {
            for (const NamespaceSpan& span : archive.reader->namespace_spans()) {
                QraSpanEntries entries(*archive.reader, span);
                while (true) {
                    const auto more = entries.advance();
                    require(more.has_value(), "the index of an archive in memory reads whole");
                    if (!*more)
                        break;
                    const std::uint32_t id = entries.entry().file_id;
                    if (resolver_->get_metadata_by_key({span.namespace_.as_str(), id}))
                        require(listed.contains({span.namespace_.bytes(), id}),
                                "every key that the resolver serves is listed");
                }
            }
        }
    }

private:
    std::vector<MountedArchive> archives_;
    std::optional<std::size_t> served_by_;
    std::optional<LayeredResourceResolver> resolver_;
};

bool key_order(const Listed& a, const Listed& b) {
    return a.namespace_ != b.namespace_ ? a.namespace_ < b.namespace_ : a.file_id < b.file_id;
}

// A listing narrowed to one namespace and a few ids around a listed key holds exactly the
// full listing's keys inside those bounds, with the same winners.
void check_filtered(const std::vector<MountedArchive>& archives, const std::vector<Listed>& full) {
    if (full.empty())
        return;
    const Listed& middle = full[full.size() / 2];
    const ListingFilter filter{
        .namespaces = {middle.namespace_},
        .first_id = middle.file_id - std::min<std::uint32_t>(middle.file_id, 2),
        .last_id =
            middle.file_id +
            std::min<std::uint32_t>(std::numeric_limits<std::uint32_t>::max() - middle.file_id, 2)};
    Collector narrowed;
    require(quellmar::content::list_merged(archives, filter, narrowed).has_value(),
            "the listing fails only for want of memory");
    std::vector<const Listed*> expected;
    for (const Listed& key : full)
        if (key.namespace_ == middle.namespace_ && key.file_id >= filter.first_id &&
            key.file_id <= filter.last_id)
            expected.push_back(&key);
    require(narrowed.keys.size() == expected.size(), "a narrowed listing lists the same keys");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Listed& got = narrowed.keys[i];
        require(got.namespace_ == expected[i]->namespace_ && got.file_id == expected[i]->file_id &&
                    got.winner == expected[i]->winner &&
                    same_copies(got.copies, expected[i]->copies),
                "a narrowed listing lists each key as the full listing does");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LayeredContent content(std::span<const std::uint8_t>(data, size));
    Collector collector;
    require(quellmar::content::list_merged(content.archives(), {}, collector).has_value(),
            "the listing fails only for want of memory");
    require(std::adjacent_find(collector.keys.begin(), collector.keys.end(),
                               [](const Listed& a, const Listed& b) { return !key_order(a, b); }) ==
                collector.keys.end(),
            "keys are listed once each, in order of namespace and id");
    for (const Listed& listed : collector.keys)
        content.check_listed(listed);
    content.check_complete(collector.keys);
    check_filtered(content.archives(), collector.keys);
    return 0;
}
