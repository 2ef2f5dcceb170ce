// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/dat/span_bisection.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "read/decompress_zstd.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>

namespace quellmar::dat {

namespace {

const NamespaceSpan* find_span(const std::vector<NamespaceSpan>& spans,
                               const ResourceNamespace& namespace_) {
    const auto found =
        std::lower_bound(spans.begin(), spans.end(), namespace_,
                         [](const NamespaceSpan& span, const ResourceNamespace& wanted) {
                             return span.namespace_ < wanted;
                         });
    if (found == spans.end() || found->namespace_ != namespace_)
        return nullptr;
    return &*found;
}

} // namespace

DatResult<QraEntry> QraReader::find_entry_in_namespace(std::string_view namespace_,
                                                       std::uint32_t file_id) const {
    return locate_entry_in_namespace(namespace_, file_id).map([](const LocatedQraEntry& found) {
        return found.entry;
    });
}

DatResult<LocatedQraEntry> QraReader::locate_entry_in_namespace(std::string_view namespace_,
                                                                std::uint32_t file_id) const {
    auto wanted = ResourceNamespace::new_(namespace_);
    if (!wanted)
        return tl::unexpected(std::move(wanted.error()));
    const NamespaceSpan* span = find_span(namespace_spans_, *wanted);
    if (span == nullptr || span->entry_count == 0)
        return tl::unexpected(DatError::not_found(file_id));

    // Opening guarantees that the span lies inside the index, so neither the positions nor
    // the offsets below can overflow.
    std::array<std::uint8_t, QraEntry::kSize> bytes{};
    const QraIndexRecords record(bytes);
    for (SpanBisection walk(span->entry_count); !walk.done();) {
        const std::uint64_t mid = span->start_index + walk.probe();
        const std::uint64_t position = header_.index_offset + mid * QraEntry::kSize;
        if (auto read = source_->read_exact_at(bytes, position); !read)
            return tl::unexpected(std::move(read.error()));
        // A whole record always decodes: the bisection needs its id, the caller the entry
        // found.
        if (walk.step(SpanBisection::compare(record.file_id(0), file_id)) == SpanBisection::found)
            return LocatedQraEntry{static_cast<std::uint32_t>(mid), record.entry(0)};
    }
    return tl::unexpected(DatError::not_found(file_id));
}

DatResult<void> QraReader::check_entry_range(const QraEntry& entry) const {
    if (entry.offset > std::numeric_limits<std::uint64_t>::max() - entry.comp_size)
        return tl::unexpected(DatError::corruption(
            fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}",
                        entry.file_id, entry.offset, entry.comp_size)));
    if (entry.offset + entry.comp_size > file_len_)
        return tl::unexpected(DatError::corruption(fmt::format(
            "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
            entry.file_id, entry.offset, entry.comp_size, file_len_)));
    return {};
}

DatResult<void> QraReader::read_entry_payload_into(const QraEntry& entry,
                                                   std::span<std::uint8_t> buffer) const {
    if (auto in_file = check_entry_range(entry); !in_file)
        return in_file;
    return source_->read_exact_at(buffer.first(entry.comp_size), entry.offset);
}

DatResult<std::uint64_t> QraReader::copy_entry_payload_to(const QraEntry& entry,
                                                          platform::OutputFile& out) const {
    if (auto in_file = check_entry_range(entry); !in_file)
        return tl::unexpected(std::move(in_file.error()));
    return source_->copy_to(out, entry.offset, entry.comp_size);
}

DatResult<void> QraReader::read_file_bytes_into(std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const {
    if (offset > file_len_ || buffer.size() > file_len_ - offset)
        return tl::unexpected(DatError::corruption(
            fmt::format("QRA read of {} bytes at offset {} lies outside the file of {} bytes",
                        buffer.size(), offset, file_len_)));
    return source_->read_exact_at(buffer, offset);
}

DatResult<ByteBuffer> QraReader::read_entry_payload(const QraEntry& entry) const {
    if (auto in_file = check_entry_range(entry); !in_file)
        return tl::unexpected(std::move(in_file.error()));
    auto allocated = ByteBuffer::try_uninitialized(entry.comp_size);
    if (!allocated)
        return tl::unexpected(DatError(platform::IoError::out_of_memory()));
    ByteBuffer payload = std::move(*allocated);
    if (auto read = source_->read_exact_at(payload.span(), entry.offset); !read)
        return tl::unexpected(std::move(read.error()));
    return payload;
}

DatResult<ByteBuffer> QraReader::read_entry_data(const QraEntry& entry) const {
    auto payload = read_entry_payload(entry);
    if (!payload || !entry.compressed())
        return payload;
    const auto out_of_memory = [] { return DatError(platform::IoError::out_of_memory()); };
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<ByteBuffer> {
            // Room for what the frames say they hold when they say it; else it grows as the
            // data comes, so that memory follows the data and not the size that the entry
            // claims.
            const StatedSize stated = stated_size(payload->span(), true);
            const std::uint64_t first =
                stated.whole ? stated.bytes
                             : std::max<std::uint64_t>(EntryReader::kWindow,
                                                       std::uint64_t{4} * entry.comp_size);
            EntryReader reader;
            reader.start(payload->span(), entry);
            ByteBuffer data;
            std::size_t filled = 0;
            for (;;) {
                auto piece = reader.next();
                if (!piece)
                    return tl::unexpected(std::move(piece.error()));
                if (piece->empty())
                    break;
                if (piece->size() > data.size() - filled) {
                    const std::uint64_t wanted = std::max<std::uint64_t>(
                        {filled + piece->size(), data.empty() ? first : 2 * data.size()});
                    auto grown = ByteBuffer::try_uninitialized(
                        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, entry.size)));
                    if (!grown)
                        return tl::unexpected(out_of_memory());
                    std::copy_n(data.data(), filled, grown->data());
                    data = std::move(*grown);
                }
                std::copy(piece->begin(), piece->end(), data.data() + filled);
                filled += piece->size();
            }
            data.truncate(filled);
            return data;
        },
        out_of_memory);
}

DatResult<ByteBuffer> QraReader::get_file_by_key(const ResourceKey& key) const {
    auto entry = find_entry_in_namespace(key.namespace_, key.file_id);
    if (!entry)
        return tl::unexpected(std::move(entry.error()));
    return read_entry_data(*entry);
}

std::optional<ResourceMetadata> QraReader::get_metadata_by_key(const ResourceKey& key) const {
    return answer_metadata_by_key(key).metadata;
}

MetadataAnswer QraReader::answer_metadata_by_key(const ResourceKey& key) const {
    auto entry = find_entry_in_namespace(key.namespace_, key.file_id);
    // A copy found may be unreadable the next time, and then counts as absent.
    if (entry)
        return {ResourceMetadata{entry->file_id, entry->size, entry->fallback()}, false};
    // Only a file that could not be reopened, or was no longer the one mounted, fails as a
    // failure to open a path. Skipping the archive would serve whatever copy a later one
    // holds; claiming the key makes the fetch that follows report the failure instead.
    if (entry.error().kind() == DatErrorKind::PathError)
        return {ResourceMetadata{key.file_id, 0, false}, false};
    // The label and the spans are in memory and the entries were read, all from the file as
    // mounted (a file reopened is read only once it is found to be the same): asked again, the
    // same bisection reads the same entries, and a read that fails then makes the answer empty
    // all the same. A lookup whose read failed might find the key next time.
    const bool decided = entry.error().kind() == DatErrorKind::NotFound ||
                         entry.error().kind() == DatErrorKind::InvalidNamespace;
    return {std::nullopt, decided};
}

DatResult<void> QraReader::read_index_entries(std::uint64_t first_position,
                                              std::span<std::uint8_t> buffer) const {
    const std::uint64_t count = buffer.size() / QraEntry::kSize;
    if (buffer.size() % QraEntry::kSize != 0 || first_position > header_.entry_count ||
        count > header_.entry_count - first_position)
        return tl::unexpected(DatError::corruption(
            fmt::format("QRA index read of {} bytes at position {} lies outside the index",
                        buffer.size(), first_position)));
    const std::uint64_t offset = header_.index_offset + first_position * QraEntry::kSize;
    if (auto read = source_->read_exact_at(buffer, offset); !read)
        return tl::unexpected(std::move(read.error()));
    return {};
}

void QraReader::read_ahead_lookup(const ResourceKey& key) const {
    // A span of up to this many bytes is read ahead whole: one request, and every entry a
    // bisection may touch. In a larger one only the entries of the bisection's first levels
    // are, one page each; the deeper probes are read when the lookup comes. (On 3,000 cold
    // archives with 300 KB spans, a limit of 1 MiB opened and looked up in 0.26 s, one of
    // 256 KiB, which left those spans to the levels, in 0.29 s.)
    constexpr std::uint64_t kWholeSpanLimit = std::uint64_t{1} << 20;
    constexpr unsigned kLevels = 4;

    auto wanted = ResourceNamespace::new_(key.namespace_);
    if (!wanted)
        return;
    const NamespaceSpan* span = find_span(namespace_spans_, *wanted);
    if (span == nullptr || span->entry_count == 0)
        return;
    const std::uint64_t first =
        header_.index_offset + std::uint64_t{span->start_index} * QraEntry::kSize;
    const std::uint64_t bytes = std::uint64_t{span->entry_count} * QraEntry::kSize;
    if (bytes <= kWholeSpanLimit) {
        source_->will_need(first, bytes);
        return;
    }
    // The probes of level `level` lie near the odd multiples of (count - 1) / 2^(level+1),
    // as the bisection's midpoints do.
    const std::uint64_t last = span->entry_count - 1;
    for (unsigned level = 0; level < kLevels; ++level) {
        const std::uint64_t parts = std::uint64_t{2} << level;
        for (std::uint64_t odd = 1; odd < parts; odd += 2)
            source_->will_need(first + last * odd / parts * QraEntry::kSize, QraEntry::kSize);
    }
}

void QraReader::read_ahead_index() const {
    source_->will_need(header_.index_offset, std::uint64_t{header_.entry_count} * QraEntry::kSize);
}

void QraReader::read_ahead_file() const {
    source_->will_need(0, file_len_);
}

bool QraReader::has_namespace(std::string_view namespace_) const {
    auto wanted = ResourceNamespace::new_(namespace_);
    return wanted && find_span(namespace_spans_, *wanted) != nullptr;
}

} // namespace quellmar::dat
