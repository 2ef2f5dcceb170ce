// SPDX-License-Identifier: MIT
// For random layered content (labels that no folder could be named after as they are, labels
// that are folders of others, fallback marks, duplicate ids, spans out of order), the mounted
// tree walked a few entries at a time holds exactly one file per key that the merged listing
// serves, at extract's path; each path looks up, component by component, the node of the copy
// that the listing names the winner; names that the listing does not serve look up nothing;
// and each archive's tree under .copies holds what a listing of that archive alone serves.

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mount.hpp"
#include "quellmar/mount/view.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/extract.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quellmar::mount {
namespace {

using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;

// Where a winning copy sits: the position of its archive in the span that was listed, and its
// place in that archive's index. The archive number is relative to that span, so a listing of one
// archive yields 0 whichever archive it is.
struct Served {
    std::size_t archive = 0;
    std::uint32_t index_position = 0;
};

// The winners of a merged listing by extract's path of their key.
class Winners final : public content::ListingObserver {
public:
    std::map<std::string, Served> by_path;

    // Two keys with the same path would leave just the later one here, and the file comparison in
    // the test would then see one entry for both.
    void key(const content::ListedKey& key) override {
        const content::ArchiveCopy& winner = key.copies[key.winner];
        by_path[toolkit::entry_path(key.namespace_->as_str(), key.file_id)] = {
            winner.archive, winner.index_position};
    }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {}
};

// A failed listing is recorded without ending the test, and whatever the observer had gathered by
// then is still returned.
std::map<std::string, Served> winners_of(std::span<const content::MountedArchive> archives) {
    Winners winners;
    EXPECT_TRUE(content::list_merged(archives, {}, winners).has_value());
    return winners.by_path;
}

// Everything random is drawn from the caller's generator, so a seed repeats its content with the
// same standard library. Drawing in another order or adding a draw changes what each seed covers.
void write_random_content(const test_support::TempDir& dir, std::mt19937& rng) {
    auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
    const std::vector<std::string> labels = {"eor",  "eor/portal", "eor/cell", "..",
                                             "a//b", "0E000007",   "x\x01y",   "eor/.dot"};
    const std::size_t archives = std::uniform_int_distribution<std::size_t>(1, 4)(rng);
    for (std::size_t a = 0; a < archives; ++a) {
        QraBuilder builder;
        for (const std::string& label : labels) {
            if (!chance(0.6))
                continue;
            // The count may be 0, which gives a label with no entries at all. Up to 12 ids drawn
            // from 0 to 30 make duplicates within one label common.
            QraTestNamespace space{.label = label};
            const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
            for (std::size_t i = 0; i < count; ++i)
                space.entries.push_back(
                    {.file_id = std::uniform_int_distribution<std::uint32_t>(0, 30)(rng),
                     .data = test_support::Bytes(
                         std::uniform_int_distribution<std::size_t>(0, 40)(rng), 'q'),
                     .fallback = chance(0.25)});
            // Sorting first makes ascending order the normal case, so that disorder comes from the
            // swap below. Ids 3, 7, 9 then become 9, 7, 3; if the first and last ids are equal,
            // the ids stay in order.
            std::sort(
                space.entries.begin(), space.entries.end(),
                [](const QraTestEntry& x, const QraTestEntry& y) { return x.file_id < y.file_id; });
            if (space.entries.size() > 1 && chance(0.25))
                std::swap(space.entries.front(), space.entries.back());
            builder.namespaces.push_back(std::move(space));
        }
        dir.write(fmt::format("content/content_{:04}.qra", a), builder.build());
    }
}

// Every file of the folder `node` and below, by path, listed `piece` entries per call.
void walk(const ResolvedView& view, NodeId node, const std::string& prefix, std::size_t piece,
          std::map<std::string, NodeId>& files, std::set<NodeId>& nodes) {
    std::vector<std::pair<std::string, NodeAttributes>> entries;
    for (std::uint64_t position = 0;;) {
        // Each round resumes after the last entry taken. Five entries with a piece of 2 are taken
        // as 2, 2 and 1, and a fourth call that takes none ends the loop.
        std::size_t taken = 0;
        std::uint64_t next = position;
        ASSERT_TRUE(view.list(node, position, [&](const FolderEntry& entry) {
            // Refusing an entry must leave `next` alone, or the following call would skip it. The
            // view has to report success even when the callback stops it early.
            if (taken == piece)
                return false;
            entries.emplace_back(std::string(entry.name), entry.attributes);
            next = entry.next_position;
            ++taken;
            return true;
        }));
        if (taken == 0)
            break;
        position = next;
    }
    for (const auto& [name, attributes] : entries) {
        // These two lead back to the folder itself and its parent, so following them would recurse
        // without end.
        if (name == "." || name == "..")
            continue;
        // A node met twice fails here, whether within one folder, across folders or in another
        // walk that was handed the same set.
        EXPECT_TRUE(nodes.insert(attributes.node).second) << prefix + name;
        EXPECT_LE(attributes.node, view.last_node());
        EXPECT_EQ(view.lookup(node, name), attributes.node) << prefix + name;
        if (attributes.kind == NodeKind::folder)
            walk(view, attributes.node, prefix + name + "/", piece, files, nodes);
        else
            files[prefix + name] = attributes.node;
    }
}

// Stops at the first component that is not found and returns nothing. For "eor/cell" it looks up
// characters 0 to 3, then 4 to 8, and ends with `start` at 9, past the size of 8. An empty path
// still looks up one empty name.
std::optional<NodeId> lookup_path(const ResolvedView& view, NodeId from, const std::string& path) {
    std::optional<NodeId> node = from;
    for (std::size_t start = 0; node && start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        node = view.lookup(*node, std::string_view(path).substr(start, end - start));
        start = end + 1;
    }
    return node;
}

TEST(ResolvedViewProperty, TheTreeIsTheMergedListingAtExtractsPaths) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const test_support::TempDir dir;
        write_random_content(dir, rng);
        auto content = content::mount(dir.path() / "content");
        ASSERT_TRUE(content.has_value());
        auto view = ResolvedView::build(*content);
        ASSERT_TRUE(view.has_value());
        const std::map<std::string, Served> winners = winners_of(content->archives);

        std::map<std::string, NodeId> files;
        std::set<NodeId> nodes;
        // The piece size runs from 1 to 4 with the seed: seed 3 lists four entries per call, seed
        // 4 lists one.
        walk(**view, kRootNode, "", 1 + seed % 4, files, nodes);
        std::map<std::string, NodeId> expected_files;
        for (const auto& [path, served] : winners) {
            const auto node = lookup_path(**view, kRootNode, path);
            ASSERT_TRUE(node.has_value()) << path;
            const auto source = (*view)->file(*node);
            ASSERT_TRUE(source.has_value()) << path;
            EXPECT_EQ(source->archive, served.archive) << path;
            EXPECT_EQ(source->index_position, served.index_position) << path;
            EXPECT_EQ(toolkit::entry_path(source->namespace_, source->file_id), path);
            EXPECT_EQ((*view)->attributes(*node)->size,
                      toolkit::extracted_file_size(source->entry, false));
            expected_files[path] = *node;
        }
        // The manifest is a file of the root that no archive key accounts for, so it is added by
        // hand before the maps are compared. Equality then catches extra files as well as missing
        // ones, and a listed node that differs from the one looked up.
        expected_files[std::string(toolkit::kManifestName)] = (*view)->manifest_node();
        EXPECT_EQ(files, expected_files);
        // Ids and folders that nothing serves are not there.
        for (const auto& [path, served] : winners) {
            const std::string folder = path.substr(0, path.rfind('/'));
            // Id 31 is never written, so at least one absent id is tried in every folder. The
            // hexadecimal form turns 30 into 0000001E.
            for (std::uint32_t id = 0; id <= 31; ++id) {
                const std::string other = folder + "/" + fmt::format("{:08X}", id);
                EXPECT_EQ(lookup_path(**view, kRootNode, other).has_value(),
                          winners.contains(other))
                    << other;
            }
            EXPECT_FALSE(lookup_path(**view, kRootNode, folder + "/0e000001").has_value());
            EXPECT_FALSE(lookup_path(**view, kRootNode, folder + "/none").has_value());
        }
        // Each archive's own tree is what that archive alone serves.
        const auto copies = (*view)->lookup(kRootNode, kCopiesName);
        ASSERT_EQ(copies, (*view)->copies_node());
        for (std::size_t a = 0; a < content->archives.size(); ++a) {
            const content::MountedArchive& archive = content->archives[a];
            const auto own = (*view)->lookup(*copies, archive.name());
            ASSERT_TRUE(own.has_value());
            std::map<std::string, NodeId> own_files;
            // Passing the same `nodes` as the root walk requires the copies to have nodes of their
            // own, shared neither with the merged tree nor with another archive's tree.
            walk(**view, *own, "", 3, own_files, nodes);
            std::set<std::string> shown;
            for (const auto& [path, node] : own_files) {
                shown.insert(path);
                EXPECT_EQ((*view)->file(node)->archive, a);
            }
            std::set<std::string> alone;
            // Just the paths are compared, because this listing numbers its sole archive 0 while
            // the view numbers it `a`; the loop above checks the view's number.
            for (const auto& [path, served] : winners_of(std::span(&archive, 1)))
                alone.insert(path);
            EXPECT_EQ(shown, alone) << archive.name();
        }
    }
}

} // namespace
} // namespace quellmar::mount
