// SPDX-License-Identifier: MIT
#include "quellmar/content/merged_listing.hpp"

#include "merged_listing_or_throw.hpp"
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"
#include "span_merge.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <optional>

namespace quellmar::content {

namespace {

// Index blocks of all the spans merged at once share this much memory; each block holds at
// least kMinBlockBytes and at most a default block.
constexpr std::size_t kBlockBudget = 24 << 20;
constexpr std::size_t kMinBlockBytes = 4 << 10;

// A span's order is checked before it is merged, in reads of at most this many entries
// (about 1 MiB) into one buffer that every span reuses.
constexpr std::size_t kCheckEntries = (std::size_t{1} << 20) / dat::QraEntry::kSize;

// An entry of a span out of order, placed among the others by id, with what the archive's
// lookup makes of it.
struct PlacedEntry {
    std::uint32_t id;
    std::uint32_t position;
    CopyState state;
};

// Reads spans' ids in large blocks through one reused buffer.
class SpanIds {
public:
    // The index position of the first id lower than the one before it; none when the span
    // ascends.
    dat::DatResult<std::optional<std::uint32_t>> first_descent(const dat::QraReader& reader,
                                                               const dat::NamespaceSpan& span) {
        std::optional<std::uint32_t> descent;
        std::uint32_t last = 0;
        auto read = for_each_id(reader, span, [&](std::uint32_t position, std::uint32_t id) {
            if (position > span.start_index && id < last) {
                descent = position;
                return false;
            }
            last = id;
            return true;
        });
        if (!read)
            return tl::unexpected(std::move(read.error()));
        return descent;
    }

    // The span's ids in index order.
    dat::DatResult<std::vector<std::uint32_t>> all(const dat::QraReader& reader,
                                                   const dat::NamespaceSpan& span) {
        std::vector<std::uint32_t> ids;
        ids.reserve(span.entry_count);
        auto read = for_each_id(reader, span, [&](std::uint32_t, std::uint32_t id) {
            ids.push_back(id);
            return true;
        });
        if (!read)
            return tl::unexpected(std::move(read.error()));
        return ids;
    }

private:
    // Calls visit(position, id) in index order while it returns true.
    template <typename Visit>
    dat::DatResult<void> for_each_id(const dat::QraReader& reader, const dat::NamespaceSpan& span,
                                     Visit&& visit) {
        if (!buffer_) {
            buffer_ = platform::ByteBuffer::try_uninitialized(kCheckEntries * dat::QraEntry::kSize);
            if (!buffer_)
                return tl::unexpected(dat::DatError(platform::IoError::out_of_memory()));
        }
        const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
        for (std::uint64_t first = span.start_index; first < end;) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kCheckEntries, end - first));
            const auto block = buffer_->span().first(count * dat::QraEntry::kSize);
            if (auto read = reader.read_index_entries(first, block); !read)
                return read;
            for (std::size_t i = 0; i < count; ++i)
                if (!visit(
                        static_cast<std::uint32_t>(first + i),
                        dat::QraSpanEntries::file_id_of(block.data() + i * dat::QraEntry::kSize)))
                    return {};
            first += count;
        }
        return {};
    }

    std::optional<platform::ByteBuffer> buffer_;
};

// The entries of a span out of order inside the filter's ids, by id and then position, each
// with its state: the one that the lookup of its id returns is reachable, any other is an
// unreachable duplicate when that lookup finds another entry of its id, and unreachable when
// it finds none.
dat::DatResult<std::vector<PlacedEntry>> place_entries(SpanIds& span_ids,
                                                       const dat::QraReader& reader,
                                                       const dat::NamespaceSpan& span,
                                                       const ListingFilter& filter) {
    return platform::out_of_memory_as_error(
        [&]() -> dat::DatResult<std::vector<PlacedEntry>> {
            auto ids = span_ids.all(reader, span);
            if (!ids)
                return tl::unexpected(std::move(ids.error()));
            std::vector<PlacedEntry> placed;
            for (std::size_t i = 0; i < ids->size(); ++i) {
                const std::uint32_t id = (*ids)[i];
                if (id < filter.first_id || id > filter.last_id)
                    continue;
                const std::optional<std::size_t> found = bisection_lookup(*ids, id);
                const CopyState state = found == i ? CopyState::shadowed
                                        : found    ? CopyState::unreachable_duplicate
                                                   : CopyState::unreachable;
                placed.push_back({id, static_cast<std::uint32_t>(span.start_index + i), state});
            }
            std::stable_sort(
                placed.begin(), placed.end(),
                [](const PlacedEntry& a, const PlacedEntry& b) { return a.id < b.id; });
            return placed;
        },
        [] { return dat::DatError(platform::IoError::out_of_memory()); });
}

// One archive's span of the namespace being merged, as a stream of ascending ids. What every
// step of the merge touches is kept small and together (a pointer into the current block);
// the enumeration itself is touched only to read the next block. A span out of order streams
// its placed entries instead, each read from the index as its turn comes.
struct SpanStream {
    std::size_t archive;
    std::uint32_t start_index; // the span's
    dat::QraSpanEntries entries;
    std::vector<PlacedEntry> placed{};
    std::size_t next_placed = 0;
    ArchiveCopy current{};     // the placed entry that the stream stands at
    std::uint32_t counted = 0; // entries counted as done
};

struct StreamCursor {
    const std::uint8_t* record = nullptr; // the current entry, in the current block
    const std::uint8_t* end = nullptr;    // the end of the current block
    std::uint32_t position = 0;           // the current entry's index position
    bool placed = false;                  // the span is out of order: see SpanStream
};

class NamespaceMerge {
public:
    NamespaceMerge(std::span<const MountedArchive> archives, const dat::ResourceNamespace& ns,
                   const ListingFilter& filter, SpanIds& span_ids, ListingObserver& observer,
                   platform::ProgressCounters* progress)
        : archives_(archives), namespace_(ns), filter_(filter), span_ids_(span_ids),
          observer_(observer), progress_(progress), out_of_order_(archives.size(), false) {}

    void run() {
        open_streams();
        merge();
        // What the merge did not list (ids outside the filter's, spans that could not be
        // read) is done all the same.
        count(entries_total_ - entries_counted_);
    }

private:
    void merge() {
        if (streams_.empty())
            return;
        std::vector<std::uint64_t> keys;
        keys.reserve(streams_.size());
        for (std::size_t i = 0; i < streams_.size(); ++i)
            keys.push_back(next_key(i));
        LoserTree tree(std::move(keys));
        std::vector<ArchiveCopy> copies;
        while (tree.top_key() != LoserTree::kDone) {
            const auto id = static_cast<std::uint32_t>(tree.top_key() >> 32);
            copies.clear();
            while (tree.top_key() != LoserTree::kDone &&
                   static_cast<std::uint32_t>(tree.top_key() >> 32) == id) {
                const std::size_t stream = tree.top();
                const StreamCursor& cursor = cursors_[stream];
                if (cursor.placed)
                    copies.push_back(streams_[stream]->current);
                else
                    copies.push_back({streams_[stream]->archive, cursor.position,
                                      dat::QraSpanEntries::decode(cursor.record),
                                      CopyState::shadowed});
                tree.replace_top(next_key(stream));
            }
            emit(id, copies);
        }
    }

    // Entries of this namespace that the listing is done with: their keys have been handed
    // over, which for a caller that compares data is most of the work.
    void count(std::uint64_t entries) {
        entries_counted_ += entries;
        if (progress_ != nullptr && entries > 0)
            progress_->add_units(entries);
    }

    void open_streams() {
        std::size_t spans = 0;
        for (const MountedArchive& archive : archives_)
            if (const dat::NamespaceSpan* span = span_of(archive); span && span->entry_count > 0) {
                ++spans;
                entries_total_ += span->entry_count;
            }
        if (spans == 0)
            return;
        const std::size_t block_bytes = std::clamp(kBlockBudget / spans, kMinBlockBytes,
                                                   dat::QraSpanEntries::kDefaultBlockBytes);
        streams_.reserve(spans);
        cursors_.reserve(spans);
        for (std::size_t i = 0; i < archives_.size(); ++i)
            if (const dat::NamespaceSpan* span = span_of(archives_[i]);
                span && span->entry_count > 0)
                open_stream(i, *span, block_bytes);
    }

    // A span in order streams its index blocks; one out of order, its placed entries. A span
    // whose index cannot be read is told and left out.
    void open_stream(std::size_t archive, const dat::NamespaceSpan& span, std::size_t block_bytes) {
        const dat::QraReader& reader = *archives_[archive].reader;
        auto descent = span_ids_.first_descent(reader, span);
        if (!descent)
            return index_read_failed(archive, descent.error());
        auto stream = std::make_unique<SpanStream>(
            SpanStream{archive, span.start_index, dat::QraSpanEntries(reader, span, block_bytes)});
        if (*descent) {
            observer_.span_out_of_order(archive, namespace_, **descent);
            auto placed = place_entries(span_ids_, reader, span, filter_);
            if (!placed)
                return index_read_failed(archive, placed.error());
            stream->placed = std::move(*placed);
            out_of_order_[archive] = true;
        }
        cursors_.push_back({.placed = static_cast<bool>(*descent)});
        streams_.push_back(std::move(stream));
    }

    // Memory that could not be had says nothing about the index: it fails the listing instead
    // of leaving the span out, which would serve an older copy of its keys.
    void index_read_failed(std::size_t archive, const dat::DatError& error) {
        if (error.is_out_of_memory())
            throw std::bad_alloc();
        observer_.index_read_failed(archive, namespace_, error);
    }

    const dat::NamespaceSpan* span_of(const MountedArchive& archive) const {
        const auto& spans = archive.reader->namespace_spans();
        const auto found =
            std::lower_bound(spans.begin(), spans.end(), namespace_,
                             [](const dat::NamespaceSpan& span, const dat::ResourceNamespace& ns) {
                                 return span.namespace_ < ns;
                             });
        return found != spans.end() && found->namespace_ == namespace_ ? &*found : nullptr;
    }

    // Moves a stream to its next entry in order and inside the filter's ids; its merge key
    // is the id, then the archive's place in mount order, so that copies of one id come out
    // in mount order.
    std::uint64_t next_key(std::size_t index) {
        StreamCursor& cursor = cursors_[index];
        if (cursor.placed)
            return next_placed_key(index);
        while (true) {
            if (cursor.record != nullptr) {
                cursor.record += dat::QraEntry::kSize;
                ++cursor.position;
            }
            if (cursor.record == cursor.end && !next_block(index))
                return LoserTree::kDone;
            // This stream is stepped again only after the others have had their turn: ask for
            // its next entry now, so that it is in the cache by then.
            __builtin_prefetch(cursor.record + dat::QraEntry::kSize);
            __builtin_prefetch(cursor.record + 2 * dat::QraEntry::kSize - 1);
            const std::uint32_t id = dat::QraSpanEntries::file_id_of(cursor.record);
            if (id < filter_.first_id)
                continue;
            if (id > filter_.last_id)
                return LoserTree::kDone;
            return (std::uint64_t{id} << 32) | streams_[index]->archive;
        }
    }

    // The next placed entry of a span out of order, read from the index.
    std::uint64_t next_placed_key(std::size_t index) {
        SpanStream& stream = *streams_[index];
        if (stream.next_placed == stream.placed.size())
            return LoserTree::kDone;
        const PlacedEntry& placed = stream.placed[stream.next_placed++];
        std::array<std::uint8_t, dat::QraEntry::kSize> record{};
        if (auto read =
                archives_[stream.archive].reader->read_index_entries(placed.position, record);
            !read) {
            observer_.index_read_failed(stream.archive, namespace_, read.error());
            stream.next_placed = stream.placed.size();
            return LoserTree::kDone;
        }
        stream.current = {stream.archive, placed.position,
                          dat::QraSpanEntries::decode(record.data()), placed.state};
        return (std::uint64_t{placed.id} << 32) | stream.archive;
    }

    // Reads a stream's next block; false at the end of its span or when it cannot be read.
    // Called once a block: kept out of line so that the step of the merge that calls it stays
    // small enough to be inlined.
    [[gnu::noinline]] bool next_block(std::size_t index) {
        SpanStream& stream = *streams_[index];
        StreamCursor& cursor = cursors_[index];
        auto block = stream.entries.next_block(cursor.position);
        if (!block)
            index_read_failed(stream.archive, block.error());
        if (!block || block->empty()) {
            cursor.record = cursor.end = nullptr;
            return false;
        }
        cursor.record = block->data();
        cursor.end = block->data() + block->size();
        // Every entry before this block has been handed over. Counted a block at a time, so
        // that the listing pays nothing per entry for its progress.
        const std::uint32_t done = cursor.position - stream.start_index;
        count(done - stream.counted);
        stream.counted = done;
        return true;
    }

    // Marks, in each run of one archive's copies from a span in order, all but the one that
    // its lookup returns. The copies of a span out of order were placed with their states.
    void mark_unreachable(std::vector<ArchiveCopy>& copies) const {
        for (std::size_t first = 0; first < copies.size();) {
            std::size_t last = first;
            while (last + 1 < copies.size() && copies[last + 1].archive == copies[first].archive)
                ++last;
            if (last > first && !out_of_order_[copies[first].archive]) {
                const dat::NamespaceSpan* span = span_of(archives_[copies[first].archive]);
                const std::uint32_t hit =
                    bisection_hit(span->start_index, span->entry_count,
                                  copies[first].index_position, copies[last].index_position);
                for (std::size_t i = first; i <= last; ++i)
                    if (copies[i].index_position != hit)
                        copies[i].state = CopyState::unreachable_duplicate;
            }
            first = last + 1;
        }
    }

    void emit(std::uint32_t id, std::vector<ArchiveCopy>& copies) {
        std::size_t holding = copies.size();
        if (copies.size() > 1) {
            mark_unreachable(copies);
            holding = 1;
            for (std::size_t i = 1; i < copies.size(); ++i)
                if (copies[i].archive != copies[i - 1].archive)
                    ++holding;
        }
        const auto winner = resolve_copy_states(copies);
        const ListedKey key{&namespace_, id, copies, winner.value_or(0), holding};
        if (winner)
            observer_.key(key);
        else
            observer_.unserved_key(key);
    }

    std::span<const MountedArchive> archives_;
    const dat::ResourceNamespace& namespace_;
    const ListingFilter& filter_;
    SpanIds& span_ids_;
    ListingObserver& observer_;
    platform::ProgressCounters* progress_;
    std::uint64_t entries_total_ = 0;
    std::uint64_t entries_counted_ = 0;
    std::vector<std::unique_ptr<SpanStream>> streams_;
    std::vector<StreamCursor> cursors_;
    std::vector<bool> out_of_order_; // by archive
};

std::vector<dat::ResourceNamespace> namespaces_to_list(std::span<const MountedArchive> archives,
                                                       const ListingFilter& filter) {
    std::vector<dat::ResourceNamespace> namespaces;
    for (const MountedArchive& archive : archives)
        for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
            if (filter.namespaces.empty() ||
                std::find(filter.namespaces.begin(), filter.namespaces.end(), span.namespace_) !=
                    filter.namespaces.end())
                namespaces.push_back(span.namespace_);
    std::sort(namespaces.begin(), namespaces.end());
    namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
    return namespaces;
}

} // namespace

void list_merged_or_throw(std::span<const MountedArchive> archives, const ListingFilter& filter,
                          ListingObserver& observer, platform::ProgressCounters* progress) {
    SpanIds span_ids;
    const std::vector<dat::ResourceNamespace> namespaces = namespaces_to_list(archives, filter);
    if (progress != nullptr)
        for (const MountedArchive& archive : archives)
            for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
                if (std::binary_search(namespaces.begin(), namespaces.end(), span.namespace_))
                    progress->add_units_total(span.entry_count);
    for (const dat::ResourceNamespace& ns : namespaces)
        NamespaceMerge(archives, ns, filter, span_ids, observer, progress).run();
}

tl::expected<void, platform::ErrorChain> list_merged(std::span<const MountedArchive> archives,
                                                     const ListingFilter& filter,
                                                     ListingObserver& observer,
                                                     platform::ProgressCounters* progress) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<void, platform::ErrorChain> {
            list_merged_or_throw(archives, filter, observer, progress);
            return {};
        },
        [] { return platform::out_of_memory_error("failed to list the content"); });
}

platform::ErrorChain index_read_error(const MountedArchive& archive,
                                      const dat::ResourceNamespace& namespace_,
                                      const dat::DatError& error) {
    return platform::ErrorChain::from_links(fmt::format("failed to read the index of {} in {}",
                                                        namespace_.as_str(),
                                                        platform::display_path(archive.path)),
                                            {error.text()});
}

} // namespace quellmar::content
