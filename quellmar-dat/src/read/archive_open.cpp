// SPDX-License-Identifier: MIT
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "read/archive_validation.hpp"
#include "read/file_source.hpp"
#include "read/namespace_metadata.hpp"
#include "read/pooled_file_source.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <limits>

namespace quellmar::dat {

namespace {

using platform::BinaryReader;

// Opens an archive by checking its header, the place of its index and its namespace metadata
// before any reader exists. A path becomes an open file, the file becomes a source, and
// validate_archive runs over that source. reader_of_validated then builds the reader from the
// result or gives the source up. Each step needs the one before it, and failures come back as
// DatResult values. On a reader that is already open, share_descriptors can replace its own file
// with a source tied to a descriptor pool.
constexpr std::string_view kFormatName = "QRA";
constexpr std::uint32_t kSupportedVersion = 2;
// Metadata below this offset would overlap the header.
constexpr std::uint64_t kHeaderEnd = QraHeader::kSize;

[[nodiscard]] DatError out_of_memory() {
    return DatError(platform::IoError::out_of_memory());
}

[[nodiscard]] tl::unexpected<DatError> corruption(std::string message) {
    return tl::unexpected(DatError::corruption(std::move(message)));
}

// The magic is tested before the version, so a file of another format is reported as such and not
// as an unsupported version. Nothing past the first QraHeader::kSize bytes is read here.
[[nodiscard]] DatResult<QraHeader> read_header(const FileExtPolyfill& source) {
    std::array<std::uint8_t, QraHeader::kSize> bytes{};
    if (auto read = source.read_exact_at_compat(bytes, 0); !read)
        return tl::unexpected(DatError(read.error()));
    BinaryReader reader(bytes);
    auto header = QraHeader::decode(reader);
    if (!header)
        return tl::unexpected(DatError(std::move(header.error())));
    if (header->magic != QraHeader::kMagic)
        return tl::unexpected(DatError::invalid_magic(std::string(kFormatName)));
    if (header->version != kSupportedVersion)
        return tl::unexpected(DatError::unsupported_version(header->version));
    return header;
}

// Checks where the index and the metadata block lie; returns the metadata offset.
[[nodiscard]] DatResult<std::uint64_t> locate_metadata(const QraHeader& header,
                                                       std::uint64_t file_len) {
    // The largest entry count whose index size still fits in 32 bits; the division rounds down, so
    // the limit itself fits.
    constexpr std::uint32_t max_entries =
        std::numeric_limits<std::uint32_t>::max() / static_cast<std::uint32_t>(QraEntry::kSize);
    if (header.entry_count > max_entries)
        return corruption("QRA index size overflow");
    const std::uint64_t index_size = std::uint64_t{header.entry_count} * QraEntry::kSize;
    // Compares by subtraction because the sum itself could wrap. With an index_size of 100 and an
    // offset of 2^64 - 50, the sum would come out as 50 and pass the file length check below.
    if (header.index_offset > std::numeric_limits<std::uint64_t>::max() - index_size)
        return corruption("QRA index range overflow");
    const std::uint64_t index_end = header.index_offset + index_size;
    // An index that ends exactly at the file's end passes, and so does one with further bytes
    // after it.
    if (index_end > file_len)
        return corruption(
            fmt::format("QRA index extends beyond file size ({} > {})", index_end, file_len));
    // The metadata block ends where the index begins, so its size may not exceed the index offset.
    // With an offset of 100 and a size of 120, the subtraction below would wrap to a huge offset.
    if (header.metadata_size > header.index_offset)
        return corruption("QRA metadata offset underflow");
    const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
    // With a metadata_size of 0 this tests the index offset itself, so even an archive without
    // entries must place its index at or after the header's end.
    if (metadata_offset < kHeaderEnd)
        return corruption(
            fmt::format("QRA metadata offset {} is within header area", metadata_offset));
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
    // The range is known to lie inside the file by now: the metadata ends at index_offset, which
    // is no greater than the index end that was compared with the file length.
    auto spans =
        read_namespace_spans(source, *metadata_offset, header->metadata_size, header->entry_count);
    if (!spans)
        return tl::unexpected(std::move(spans.error()));
    return ValidatedArchive{std::move(*spans), *header, *file_len};
}

DatResult<QraReader> QraReader::open(const std::filesystem::path& path) {
    auto file = platform::File::open_read_only(path);
    if (!file)
        return tl::unexpected(DatError::path_error(path, file.error()));
    // A failed allocation of the source gives null here instead of an exception, and is returned
    // as an error like the others.
    std::unique_ptr<FileSource> source(new (std::nothrow) FileSource(std::move(*file)));
    if (!source)
        return tl::unexpected(out_of_memory());
    return from_source(std::move(source));
}

DatResult<QraReader> QraReader::from_source(std::unique_ptr<FileExtPolyfill> source) {
    // Validation only borrows the source, which this function still owns. Ownership passes on in
    // the next statement, whether the checks passed or not.
    auto archive =
        platform::out_of_memory_as_error([&] { return validate_archive(*source); }, out_of_memory);
    return reader_of_validated(std::move(archive), std::move(source));
}

DatResult<QraReader> reader_of_validated(DatResult<ValidatedArchive> archive,
                                         std::unique_ptr<FileExtPolyfill> source) {
    if (!archive) {
        // A by-value parameter may live on until the caller's full expression ends, so the
        // explicit reset gives the source up before the error is returned.
        source.reset();
        return tl::unexpected(std::move(archive.error()));
    }
    return QraReader(std::move(archive->spans), archive->header, archive->file_len,
                     std::move(source));
}

DatResult<void> QraReader::share_descriptors(const std::shared_ptr<DescriptorPool>& pool,
                                             const std::string& path,
                                             DescriptorPool::Prospect prospect) {
    // Any source that is not a FileSource is left as it is, and the call still succeeds.
    auto* plain = dynamic_cast<FileSource*>(source_.get());
    if (plain == nullptr)
        return {};
    // Whatever runs short of memory here leaves the reader with its own open file.
    return platform::out_of_memory_as_error(
        [&]() -> DatResult<void> {
            // This refers to the file inside the current source_, so it is usable only until
            // source_ is replaced below. The identity is taken while the file is still in place.
            platform::File& file = plain->file();
            auto pooled = std::make_unique<PooledFileSource>(path, file.identity(), pool);
            // The file moves only once its new place is allocated.
            pooled->adopt(std::make_shared<const platform::File>(std::move(file)), prospect);
            // Destroys the old FileSource, whose file has been moved out; `plain` and `file`
            // dangle from here on.
            source_ = std::move(pooled);
            return {};
        },
        out_of_memory);
}

} // namespace quellmar::dat
