// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/patch.hpp"

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/toolkit/content_diff.hpp"
#include "write/archive_write_failure.hpp"
#include "write/patch_check.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::toolkit {

using content::format_resource_key;

using content::MountedArchive;
using content::MountedContent;

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;
using Side = ContentDiffObserver::Side;

using Key = PatchKey;

std::string key_text(const dat::ResourceNamespace& namespace_, std::uint32_t file_id) {
    return format_resource_key(namespace_.as_str(), file_id);
}

ErrorChain unreadable(const KeyDifference& difference) {
    return ErrorChain::from_links(fmt::format("failed to read the {} copy of {}",
                                              difference.read_error->old_side ? "old" : "new",
                                              key_text(difference.namespace_, difference.file_id)),
                                  {difference.read_error->error.text()});
}

ErrorChain index_unreadable(Side side, const dat::ResourceNamespace& namespace_,
                            const dat::DatError& error) {
    return ErrorChain::from_links(fmt::format("failed to read the index of {} in the {} content",
                                              namespace_.as_str(),
                                              side == Side::old_content ? "old" : "new"),
                                  {error.text()});
}

// Every namespace that either side declares: as many as any old archive has, at least.
std::vector<std::string> namespaces_of_both(std::span<const MountedArchive> old_archives,
                                            std::span<const MountedArchive> new_archives) {
    std::set<std::string> labels;
    for (const auto side : {old_archives, new_archives})
        for (std::string& label : declared_namespaces(side))
            labels.insert(std::move(label));
    return {labels.begin(), labels.end()};
}

// A mount of the old content's directory takes the patch, and it mounts there before every old
// archive, or nothing is written.
tl::expected<void, ErrorChain> check_placement(const MountedContent& old_content,
                                               const fs::path& out, std::size_t namespaces) {
    if (auto beside = check_mounted_beside(old_content, out); !beside)
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "refusing to write {}: the patch would never be mounted beside the old content: {}",
            platform::display_path(out), beside.error().message())));
    return check_mounts_first(old_content.archives, out, namespaces,
                              {.archive = "the patch", .content = "the old content"});
}

// What both comparisons keep: the first failure, a copy that could not be read or an index
// block of either side.
class FirstFailure : public ContentDiffObserver {
public:
    std::optional<ErrorChain> failure;

    void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                           std::uint32_t) override {}
    void index_read_failed(Side side, std::size_t, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        if (!failure)
            failure = index_unreadable(side, namespace_, error);
    }

protected:
    // Whether the difference is still to be looked at: no failure yet, and its data was read.
    bool to_look_at(const KeyDifference& difference) {
        if (!failure && difference.read_error)
            failure = unreadable(difference);
        return !failure;
    }
};

// The flags of the new copy as the patch can keep them.
std::uint8_t flags_kept(const dat::QraEntry& entry, bool mark_not_kept) {
    return mark_not_kept ? static_cast<std::uint8_t>(entry.flags & ~dat::QraEntry::kFallback)
                         : entry.flags;
}

// Whether the client reads the key from the old copy as from a copy of the new one whose flags
// are `flags`: the same data and fields, the compressed bit aside (it says only how the data is
// stored). Only for copies whose data were compared.
bool reads_alike(const KeyDifference& difference, std::uint8_t flags) {
    return difference.old_copy && !difference.size_changed && !difference.data_changed &&
           !difference.type_id_changed && !difference.storage_id_changed &&
           ((difference.old_copy->entry.flags ^ flags) & ~dat::QraEntry::kCompressed) == 0;
}

// Hands the new winner of every key that the old content resolves otherwise to the writer.
class PatchCollector final : public FirstFailure {
public:
    PatchCollector(std::span<const MountedArchive> new_archives, dat::QraWriter& writer,
                   const PatchOptions& options)
        : new_archives_(new_archives), writer_(writer), options_(options) {}

    void difference(const KeyDifference& difference) override {
        if (!to_look_at(difference))
            return;
        if (!difference.new_copy) {
            ++summary.removed;
            if (options_.on_removed)
                options_.on_removed(difference.namespace_, difference.file_id);
            return;
        }
        const bool added = !difference.old_copy;
        if (!added && !difference.changed())
            return; // served by another archive, the same bytes
        const dat::QraEntry& entry = difference.new_copy->entry;
        // A fallback copy in the patch would lose to an unmarked old copy.
        const bool hidden_if_marked =
            entry.fallback() && difference.old_copy && !difference.old_copy->entry.fallback();
        if (hidden_if_marked) {
            unmarked.emplace(std::string(difference.namespace_.as_str()), difference.file_id);
            ++summary.fallback_not_kept;
            if (options_.on_fallback_not_kept)
                options_.on_fallback_not_kept(difference.namespace_, difference.file_id);
        }
        if (reads_alike(difference, flags_kept(entry, hidden_if_marked)))
            return; // the old copy reads as the patch's would
        auto copied =
            writer_.add_stored(difference.namespace_.as_str(), difference.file_id,
                               {new_archives_[difference.new_copy->archive].reader, entry},
                               {.fallback = entry.fallback() && !hidden_if_marked,
                                .type_id = entry.type_id,
                                .storage_id = entry.storage_id,
                                .carried_flags = entry.flags,
                                .reserved = entry.reserved});
        if (!copied) {
            failure = ErrorChain::from_links(
                fmt::format("failed to copy {}",
                            key_text(difference.namespace_, difference.file_id)),
                {copied.error().text()});
            return;
        }
        ++(added ? summary.added : summary.changed);
    }
    PatchSummary summary;
    std::set<Key> unmarked; // new fallback winners whose mark the patch cannot keep

private:
    std::span<const MountedArchive> new_archives_;
    dat::QraWriter& writer_;
    const PatchOptions& options_;
};

// The old content with the patch, against the new content: the first key that does not
// resolve to the new content's bytes, if any.
//
// When the patch mounts among the old archives as they were, in their order, a key that the
// patch does not hold resolves to the copy that the old content serves, which the first
// comparison found to read as the new content's (or the patch would hold the key): that copy is
// compared by its fields, and the data are read only for the keys that the patch serves. So the
// check counts them: a patch that serves fewer keys than it holds loses somewhere, and the
// whole comparison, data and all, then says where.
class PatchChecker final : public FirstFailure {
public:
    // `patch`: the patch's place in the mount, when the old archives keep theirs around it.
    PatchChecker(const std::set<Key>& unmarked, std::optional<std::size_t> patch)
        : unmarked_(unmarked), patch_(patch) {}

    std::uint64_t served_by_patch = 0;

    // Whether the comparison reads the data of the key whose patched copy is `patched`.
    bool compare_data(const ServedCopy& patched) {
        if (!patch_)
            return true;
        if (patched.archive != *patch_)
            return false;
        ++served_by_patch;
        return true;
    }

    void difference(const KeyDifference& difference) override {
        if (!to_look_at(difference))
            return;
        if (!difference.new_copy) {
            if (patch_ && difference.old_copy && difference.old_copy->archive == *patch_)
                ++served_by_patch;
            return; // listed as a key that no patch can remove
        }
        // Besides the compressed bit, only the fallback mark of a key whose mark the patch
        // cannot keep may differ.
        const dat::QraEntry& entry = difference.new_copy->entry;
        const bool mark_not_kept =
            entry.fallback() && unmarked_.contains(Key{std::string(difference.namespace_.as_str()),
                                                       difference.file_id});
        if (reads_alike(difference, flags_kept(entry, mark_not_kept)))
            return;
        failure = ErrorChain::msg(
            fmt::format("the patch does not make {} resolve to the new content's copy",
                        key_text(difference.namespace_, difference.file_id)));
    }

private:
    const std::set<Key>& unmarked_;
    std::optional<std::size_t> patch_;
};

// The patch's place in the patched mount when the other archives are the old content's, in
// its order; empty otherwise (one archive given, whose directory holds others).
std::optional<std::size_t> patch_among_old(std::span<const MountedArchive> patched,
                                           std::span<const MountedArchive> old_archives,
                                           const dat::QraReader* patch) {
    if (patched.size() != old_archives.size() + 1)
        return std::nullopt;
    std::optional<std::size_t> place;
    std::size_t next_old = 0;
    for (std::size_t i = 0; i < patched.size(); ++i) {
        if (patched[i].reader.get() == patch && !place) {
            place = i;
            continue;
        }
        if (next_old == old_archives.size() || patched[i].reader != old_archives[next_old].reader)
            return std::nullopt;
        ++next_old;
    }
    return place;
}

// The archives of both contents, which the patch may be none of.
std::vector<platform::RunInput> patch_inputs(std::span<const MountedArchive> old_archives,
                                             std::span<const MountedArchive> new_archives) {
    std::vector<platform::RunInput> inputs = mounted_archive_inputs(old_archives);
    for (platform::RunInput& input : mounted_archive_inputs(new_archives))
        inputs.push_back(std::move(input));
    return inputs;
}

// The patch check's comparison, the data read as the checker asks.
tl::expected<void, ErrorChain> compare_patched(std::span<const MountedArchive> patched,
                                               std::span<const MountedArchive> new_archives,
                                               PatchChecker& checker) {
    auto compared = diff_content(
        patched, new_archives,
        [&checker](const ServedCopy& old_copy, const ServedCopy&) {
            return checker.compare_data(old_copy);
        },
        checker);
    if (!compared)
        return tl::unexpected(std::move(compared.error()));
    return {};
}

} // namespace

tl::expected<void, ErrorChain> check_patch(const MountedContent& old_content,
                                           std::span<const MountedArchive> new_archives,
                                           const fs::path& written, const fs::path& out,
                                           const std::set<PatchKey>& unmarked) {
    auto reader = dat::QraReader::open(written);
    if (!reader)
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("failed to open the patch {} to check it", platform::display_path(out)),
            {reader.error().text()}));
    const std::uint64_t entries = reader->header().entry_count;
    auto patch_reader = std::make_shared<const dat::QraReader>(std::move(*reader));
    // What the client mounts once the patch is in place.
    auto patched = mount_beside(
        old_content, out, patch_reader,
        {.read_ahead = {.whole_index = true},
         .archives_open_elsewhere = old_content.archives.size() + new_archives.size()});
    if (!patched)
        return tl::unexpected(std::move(patched.error())
                                  .context(fmt::format("failed to mount the patch {} to check it",
                                                       platform::display_path(out))));
    const auto failed = [&](ErrorChain failure) {
        return tl::unexpected(std::move(failure).context(
            fmt::format("the patch {} failed its check", platform::display_path(out))));
    };
    const std::optional<std::size_t> place =
        patch_among_old(*patched, old_content.archives, patch_reader.get());
    PatchChecker checker(unmarked, place);
    if (auto compared = compare_patched(*patched, new_archives, checker); !compared)
        return tl::unexpected(std::move(compared.error()));
    if (checker.failure)
        return failed(std::move(*checker.failure));
    if (!place || checker.served_by_patch == entries)
        return {};
    // A key that the patch holds resolves elsewhere: the whole comparison finds it.
    PatchChecker whole(unmarked, std::nullopt);
    if (auto compared = compare_patched(*patched, new_archives, whole); !compared)
        return tl::unexpected(std::move(compared.error()));
    if (whole.failure)
        return failed(std::move(*whole.failure));
    return failed(ErrorChain::msg(fmt::format("the patch serves {} of the {} keys that it holds",
                                              checker.served_by_patch, entries)));
}

namespace {

tl::expected<PatchSummary, ErrorChain> patch(const MountedContent& old_content,
                                             std::span<const MountedArchive> new_archives,
                                             const fs::path& out, const PatchOptions& options) {
    const std::span<const MountedArchive> old_archives = old_content.archives;
    const std::vector<std::string> namespaces = namespaces_of_both(old_archives, new_archives);
    if (auto first = check_placement(old_content, out, namespaces.size()); !first)
        return tl::unexpected(std::move(first.error()));
    dat::QraWriter writer({.jobs = platform::workers(options.jobs)});
    for (const std::string& label : namespaces)
        if (auto declared = writer.declare_namespace(label); !declared)
            return tl::unexpected(ErrorChain::msg(declared.error().text()));
    PatchCollector collector(new_archives, writer, options);
    auto compared = diff_content(old_archives, new_archives, true, collector, options.progress);
    if (!compared)
        return tl::unexpected(std::move(compared.error()));
    if (collector.failure)
        return tl::unexpected(std::move(*collector.failure));
    // Written as every archive is, under a temporary name beside the target, and kept there
    // while its check reads it: renamed over the target once it passed, removed otherwise, so
    // that a patch that fails its check, or whose check cannot be done, is never left under the
    // target's name, and an earlier file there stays as it was.
    auto output = dat::open_archive_output(out, patch_inputs(old_archives, new_archives));
    if (!output)
        return tl::unexpected(archive_write_failure(out, output.error()));
    auto totals = writer.finish_into(*output);
    if (totals) {
        if (auto kept = output->keep_unchecked(); !kept)
            totals = tl::unexpected(dat::DatError(kept.error()));
    }
    if (!totals)
        return tl::unexpected(archive_write_failure(out, totals.error()));
    collector.summary.totals = *totals;
    if (auto checked =
            check_patch(old_content, new_archives, output->written_path(), out, collector.unmarked);
        !checked)
        return tl::unexpected(std::move(checked.error())); // the output removes what it wrote
    if (auto committed = output->commit(); !committed)
        return tl::unexpected(
            ErrorChain::from_links(fmt::format("failed to write {}", platform::display_path(out)),
                                   {committed.error().text()}));
    return collector.summary;
}

} // namespace

tl::expected<PatchSummary, ErrorChain> write_patch(const MountedContent& old_content,
                                                   std::span<const MountedArchive> new_archives,
                                                   const fs::path& out,
                                                   const PatchOptions& options) {
    return platform::reporting_out_of_memory(
        [&] { return fmt::format("failed to write {}", platform::display_path(out)); },
        [&]() -> tl::expected<PatchSummary, ErrorChain> {
            // Before either content is read: the target must be able to take an archive, and
            // be none of the archives compared.
            if (auto refused = dat::check_archive_target(
                    out, patch_inputs(old_content.archives, new_archives));
                !refused)
                return tl::unexpected(archive_write_failure(out, refused.error()));
            return patch(old_content, new_archives, out, options);
        });
}

} // namespace quellmar::toolkit
