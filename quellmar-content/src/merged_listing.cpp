#include "quellmar/content/merged_listing.hpp"

#include "quellmar/dat/archive_entries.hpp"
#include "span_merge.hpp"

#include <algorithm>
#include <memory>

namespace quellmar::content {

namespace {

// Index blocks of all the spans merged at once share this much memory; each block holds at
// least kMinBlockBytes and at most a default block.
constexpr std::size_t kBlockBudget = 24 << 20;
constexpr std::size_t kMinBlockBytes = 4 << 10;

// One archive's span of the namespace being merged, as a stream of ascending ids. What every
// step of the merge touches is kept small and together (a pointer into the current block);
// the enumeration itself is touched only to read the next block.
struct SpanStream {
    std::size_t archive;
    dat::QraSpanEntries entries;
    bool told_out_of_order = false;
};

struct StreamCursor {
    const std::uint8_t* record = nullptr; // the current entry, in the current block
    const std::uint8_t* end = nullptr;    // the end of the current block
    std::uint32_t position = 0;           // the current entry's index position
    std::uint32_t last_id = 0;
    bool started = false;
};

class NamespaceMerge {
public:
    NamespaceMerge(std::span<const MountedArchive> archives, const dat::ResourceNamespace& ns,
                   const ListingFilter& filter, ListingObserver& observer)
        : archives_(archives), namespace_(ns), filter_(filter), observer_(observer) {}

    void run() {
        open_streams();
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
                copies.push_back({streams_[stream]->archive, cursor.position,
                                  dat::QraSpanEntries::decode(cursor.record), CopyState::shadowed});
                tree.replace_top(next_key(stream));
            }
            emit(id, copies);
        }
    }

private:
    void open_streams() {
        std::size_t count = 0;
        for (const MountedArchive& archive : archives_)
            if (const dat::NamespaceSpan* span = span_of(archive); span && span->entry_count > 0)
                ++count;
        if (count == 0)
            return;
        const std::size_t block_bytes = std::clamp(kBlockBudget / count, kMinBlockBytes,
                                                   dat::QraSpanEntries::kDefaultBlockBytes);
        streams_.reserve(count);
        cursors_.resize(count);
        for (std::size_t i = 0; i < archives_.size(); ++i)
            if (const dat::NamespaceSpan* span = span_of(archives_[i]);
                span && span->entry_count > 0)
                streams_.push_back(std::make_unique<SpanStream>(
                    SpanStream{i, dat::QraSpanEntries(*archives_[i].reader, *span, block_bytes)}));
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
            if (cursor.started && id < cursor.last_id) {
                SpanStream& stream = *streams_[index];
                if (!stream.told_out_of_order) {
                    stream.told_out_of_order = true;
                    observer_.span_out_of_order(stream.archive, namespace_, cursor.position);
                }
                continue;
            }
            cursor.started = true;
            cursor.last_id = id;
            if (id < filter_.first_id)
                continue;
            if (id > filter_.last_id)
                return LoserTree::kDone;
            return (std::uint64_t{id} << 32) | streams_[index]->archive;
        }
    }

    // Reads a stream's next block; false at the end of its span or when it cannot be read.
    bool next_block(std::size_t index) {
        SpanStream& stream = *streams_[index];
        StreamCursor& cursor = cursors_[index];
        auto block = stream.entries.next_block(cursor.position);
        if (!block)
            observer_.index_read_failed(stream.archive, namespace_, block.error());
        if (!block || block->empty()) {
            cursor.record = cursor.end = nullptr;
            return false;
        }
        cursor.record = block->data();
        cursor.end = block->data() + block->size();
        return true;
    }

    // Marks, in each run of one archive's copies, all but the one that its lookup returns.
    void mark_unreachable(std::vector<ArchiveCopy>& copies) const {
        for (std::size_t first = 0; first < copies.size();) {
            std::size_t last = first;
            while (last + 1 < copies.size() && copies[last + 1].archive == copies[first].archive)
                ++last;
            if (last > first) {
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
        observer_.key({&namespace_, id, copies, winner.value_or(0), holding});
    }

    std::span<const MountedArchive> archives_;
    const dat::ResourceNamespace& namespace_;
    const ListingFilter& filter_;
    ListingObserver& observer_;
    std::vector<std::unique_ptr<SpanStream>> streams_;
    std::vector<StreamCursor> cursors_;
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

void list_merged(std::span<const MountedArchive> archives, const ListingFilter& filter,
                 ListingObserver& observer) {
    for (const dat::ResourceNamespace& ns : namespaces_to_list(archives, filter))
        NamespaceMerge(archives, ns, filter, observer).run();
}

} // namespace quellmar::content
