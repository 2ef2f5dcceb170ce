/*
 * Opens an archive by checking its header and namespace metadata before a QraReader is made from
 * them. Control runs from a path to a source, then through validate_archive, which reads the
 * header, works out where the metadata block must lie and decodes the block into spans; each step
 * relies on numbers that the one before it has checked, so their order matters. The first failure
 * is returned as a DatError. The accepted spans are strictly sorted by namespace, follow one
 * another from entry 0 without gaps and cover exactly the declared entry count. The index entries
 * themselves are not read here.
 */
#include "archive_validation.hpp"
#include "namespace_metadata.hpp"
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>

namespace quellmar::dat {

namespace {

using platform::BinaryReader;

constexpr std::string_view kFormatName = "QRA";
constexpr std::uint32_t kSupportedVersion = 2;
// Metadata below this offset would overlap the header.
constexpr std::uint64_t kHeaderEnd = QraHeader::kSize;
// How much of the namespace metadata block is read before its record count is checked.
constexpr std::size_t kMetadataFirstPart = std::size_t{64} << 10;

// A function, not a constant, because from_source also passes it on as the maker of its error.
[[nodiscard]] DatError out_of_memory() {
    return DatError(platform::IoError::out_of_memory());
}

// Returns the `tl::unexpected` wrapper, which converts to a DatResult of whatever type the caller
// returns.
[[nodiscard]] tl::unexpected<DatError> corruption(std::string message) {
    return tl::unexpected(DatError::corruption(std::move(message)));
}

[[nodiscard]] DatResult<QraHeader> read_header(const FileExtPolyfill& source) {
    std::array<std::uint8_t, QraHeader::kSize> bytes{};
    // The read is exact, so a file shorter than the header fails here with an I/O error and not as
    // a wrong magic.
    if (auto read = source.read_exact_at_compat(bytes, 0); !read)
        return tl::unexpected(DatError(read.error()));
    BinaryReader reader(bytes);
    auto header = QraHeader::decode(reader);
    if (!header)
        return tl::unexpected(DatError(std::move(header.error())));
    // Tested before the version, which means nothing in a file of another format.
    if (header->magic != QraHeader::kMagic)
        return tl::unexpected(DatError::invalid_magic(std::string(kFormatName)));
    if (header->version != kSupportedVersion)
        return tl::unexpected(DatError::unsupported_version(header->version));
    return header;
}

// Checks where the index and the metadata block lie; returns the metadata offset.
[[nodiscard]] DatResult<std::uint64_t> locate_metadata(const QraHeader& header,
                                                       std::uint64_t file_len) {
    // Keeps the index size within 32 bits: at 60 bytes an entry, the limit is 71,582,788 entries.
    constexpr std::uint32_t max_entries =
        std::numeric_limits<std::uint32_t>::max() / static_cast<std::uint32_t>(QraEntry::kSize);
    if (header.entry_count > max_entries)
        return corruption("QRA index size overflow");
    const std::uint64_t index_size = std::uint64_t{header.entry_count} * QraEntry::kSize;
    // Compares by subtraction because the sum could wrap: an index_offset of 2^64 - 10 with one
    // entry would give an end of 50 and pass the file size test below.
    if (header.index_offset > std::numeric_limits<std::uint64_t>::max() - index_size)
        return corruption("QRA index range overflow");
    const std::uint64_t index_end = header.index_offset + index_size;
    if (index_end > file_len)
        return corruption(
            fmt::format("QRA index extends beyond file size ({} > {})", index_end, file_len));
    // Must precede the unsigned subtraction, which would wrap to a huge offset if the block were
    // larger than all that lies before the index.
    if (header.metadata_size > header.index_offset)
        return corruption("QRA metadata offset underflow");
    const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
    // With no metadata this offset is index_offset itself, so the test also keeps the index of an
    // empty archive out of the header.
    if (metadata_offset < kHeaderEnd)
        return corruption(
            fmt::format("QRA metadata offset {} is within header area", metadata_offset));
    // read_namespace_spans returns early for an empty block, before it compares coverage with the
    // entry count; this test is what refuses entries that belong to no span.
    if (header.entry_count != 0 && header.metadata_size == 0)
        return corruption("QRA v2 archives with entries must include namespace metadata");
    return metadata_offset;
}

} // namespace

DatResult<ValidatedArchive> validate_archive(const FileExtPolyfill& source) {
    auto header = read_header(source);
    if (!header)
        return tl::unexpected(std::move(header.error()));
    auto file_len = source.len_compat();
    if (!file_len)
        return tl::unexpected(DatError(file_len.error()));
    auto metadata_offset = locate_metadata(*header, *file_len);
    if (!metadata_offset)
        return tl::unexpected(std::move(metadata_offset.error()));
    auto spans =
        read_namespace_spans(source, *metadata_offset, header->metadata_size, header->entry_count);
    if (!spans)
        return tl::unexpected(std::move(spans.error()));
    return ValidatedArchive{std::move(*spans), *header, *file_len};
}

namespace {

// Appends one metadata record's span after checking it against the spans before it.
[[nodiscard]] DatResult<void> append_span(std::vector<NamespaceSpan>& spans,
                                          const QraNamespaceIndexEntry& record,
                                          std::uint32_t total_entries) {
    auto namespace_ = ResourceNamespace::from_bytes(record.namespace_);
    if (!namespace_)
        return tl::unexpected(std::move(namespace_.error()));
    // Cannot overflow, since the checks below were applied to the previous span before it was
    // appended. After a span of 3 entries at 0, the next must start at 3.
    const std::uint32_t expected_start =
        spans.empty() ? 0 : spans.back().start_index + spans.back().entry_count;
    // Strictly less, so a repeated namespace is refused along with one out of order.
    if (!spans.empty() && !(spans.back().namespace_ < *namespace_))
        return corruption("QRA namespace metadata is not strictly sorted");
    if (record.start_index != expected_start)
        return corruption(
            fmt::format("QRA namespace metadata is not contiguous: expected start {}, found {}",
                        expected_start, record.start_index));
    // Protects the sum below from wrapping to a small end that would pass the test against the
    // total. A count of 0 is accepted, and the next span then starts at the same entry.
    if (record.entry_count > std::numeric_limits<std::uint32_t>::max() - record.start_index)
        return corruption("QRA namespace span overflow");
    const std::uint32_t end = record.start_index + record.entry_count;
    if (end > total_entries)
        return corruption(fmt::format("QRA namespace span exceeds total entry count ({} > {})", end,
                                      total_entries));
    spans.push_back({*namespace_, record.start_index, record.entry_count});
    return {};
}

// The whole metadata block of `size` bytes, of which `first_part` already holds the start.
[[nodiscard]] DatResult<ByteBuffer> read_rest_of_block(const FileExtPolyfill& source,
                                                       ByteBuffer first_part, std::uint64_t offset,
                                                       std::size_t size) {
    // `size` must be at least the length of `first_part`, which is copied in whole. For 100,000
    // bytes, 65,536 are copied and the remaining 34,464 are read from `offset` + 65,536.
    auto allocated = ByteBuffer::try_uninitialized(size);
    if (!allocated)
        return tl::unexpected(out_of_memory());
    ByteBuffer block = std::move(*allocated);
    std::copy(first_part.span().begin(), first_part.span().end(), block.data());
    const std::size_t done = first_part.size();
    if (auto read = source.read_exact_at_compat(block.span().subspan(done), offset + done); !read)
        return tl::unexpected(DatError(read.error()));
    return block;
}

} // namespace

DatResult<std::vector<NamespaceSpan>> read_namespace_spans(const FileExtPolyfill& source,
                                                           std::uint64_t metadata_offset,
                                                           std::uint32_t metadata_size,
                                                           std::uint32_t entry_count) {
    std::vector<NamespaceSpan> spans;
    if (metadata_size == 0)
        return spans;

    // The record count is checked against the header's size before the rest of the block is
    // read: a damaged header may claim gigabytes of metadata. A block that fits in the first
    // part, which is every block of up to 1,638 namespaces, is still read once.
    const std::size_t first_part = std::min<std::size_t>(metadata_size, kMetadataFirstPart);
    auto allocated = ByteBuffer::try_uninitialized(first_part);
    if (!allocated)
        return tl::unexpected(out_of_memory());
    ByteBuffer block = std::move(*allocated);
    if (auto read = source.read_exact_at_compat(block.span(), metadata_offset); !read)
        return tl::unexpected(DatError(read.error()));
    BinaryReader count_reader(block.span());
    // Fails when the block is shorter than the four bytes of its count.
    auto count = count_reader.read_u32();
    if (!count)
        return tl::unexpected(DatError(std::move(count.error())));
    // Worked out in 64 bits, since in 32 a huge count could wrap to the size that the header
    // gives.
    const std::uint64_t required_size =
        sizeof(std::uint32_t) + std::uint64_t{*count} * QraNamespaceIndexEntry::kSize;
    // Equality also bounds the count by the size of the block, so the reserve below is in
    // proportion to metadata that was really read.
    if (required_size != metadata_size)
        return corruption(
            fmt::format("QRA metadata size mismatch: header says {}, metadata contents require {}",
                        metadata_size, required_size));
    if (metadata_size > first_part) {
        auto whole = read_rest_of_block(source, std::move(block), metadata_offset, metadata_size);
        if (!whole)
            return tl::unexpected(std::move(whole.error()));
        block = std::move(*whole);
    }
    // A new reader, because `block` may have been replaced since the count was read; it starts
    // just after the count.
    BinaryReader reader(block.span());
    reader.set_position(sizeof(std::uint32_t));

    spans.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto record = QraNamespaceIndexEntry::decode(reader);
        if (!record)
            return tl::unexpected(DatError(std::move(record.error())));
        if (auto appended = append_span(spans, *record, entry_count); !appended)
            return tl::unexpected(std::move(appended.error()));
    }
    // append_span has refused spans that run past the total, so a difference here means that the
    // last entries belong to no namespace.
    const std::uint32_t covered =
        spans.empty() ? 0 : spans.back().start_index + spans.back().entry_count;
    if (covered != entry_count)
        return corruption(
            fmt::format("QRA namespace metadata covered {} entries but header declares {}", covered,
                        entry_count));
    return spans;
}

DatResult<QraReader> QraReader::open(const std::filesystem::path& path) {
    auto file = platform::File::open_read_only(path);
    if (!file)
        return tl::unexpected(DatError::path_error(path, file.error()));
    // The non-throwing form of `new` returns null when memory runs out, which is then reported as
    // an error like the others.
    std::unique_ptr<FileSource> source(new (std::nothrow) FileSource(std::move(*file)));
    if (!source)
        return tl::unexpected(out_of_memory());
    return from_source(std::move(source));
}

DatResult<QraReader> QraReader::from_source(std::unique_ptr<FileExtPolyfill> source) {
    // Validation borrows the source, which must not be null; ownership moves to the reader once
    // the checks have passed.
    auto archive =
        platform::out_of_memory_as_error([&] { return validate_archive(*source); }, out_of_memory);
    if (!archive) {
        // A half-opened archive keeps nothing, not even its file.
        source.reset();
        return tl::unexpected(std::move(archive.error()));
    }
    return from_validated(std::move(*archive), std::move(source));
}

// Checks nothing itself: `archive` must be the result of validating this same source.
QraReader QraReader::from_validated(ValidatedArchive archive,
                                    std::unique_ptr<FileExtPolyfill> source) {
    return QraReader(std::move(archive.spans), archive.header, archive.file_len, std::move(source));
}

} // namespace quellmar::dat
