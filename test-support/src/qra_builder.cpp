// SPDX-License-Identifier: MIT
#include "quellmar/test_support/qra_builder.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <zstd.h>

namespace quellmar::test_support {

namespace {

// Writes the lowest width bytes, least significant first, and drops the rest: 0x0102 in 4 bytes
// becomes 02 01 00 00.
void put_le(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

dat::ResourceNamespace::Bytes namespace_field(std::string_view label) {
    if (label.size() > dat::ResourceNamespace::kSize)
        throw std::invalid_argument("a namespace field holds at most 32 bytes");
    // Starts zeroed, so a short label is padded with zeros; one that fills the field has no
    // closing zero.
    dat::ResourceNamespace::Bytes field{};
    std::copy(label.begin(), label.end(), field.begin());
    return field;
}

void put_field(Bytes& out, const dat::ResourceNamespace::Bytes& field) {
    out.insert(out.end(), field.begin(), field.end());
}

Bytes stored_bytes(const QraTestEntry& entry) {
    // A given payload is stored as it is, even for an entry marked compressed.
    if (entry.payload)
        return *entry.payload;
    return entry.compressed ? zstd_compress(entry.data) : entry.data;
}

std::uint8_t derived_flags(const QraTestEntry& entry) {
    std::uint8_t flags = 0;
    if (entry.compressed)
        flags |= dat::QraEntry::kCompressed;
    if (entry.fallback)
        flags |= dat::QraEntry::kFallback;
    return flags;
}

// A ready-made block wins over everything else. Otherwise the block is a count and one record for
// each namespace.
Bytes metadata_bytes(const QraBuilder& builder) {
    if (builder.metadata_block)
        return *builder.metadata_block;
    Bytes block;
    // A count given without namespaces still makes a block, of 4 bytes.
    if (builder.namespaces.empty() && !builder.metadata_count)
        return block;
    put_le(block,
           builder.metadata_count.value_or(static_cast<std::uint32_t>(builder.namespaces.size())),
           4);
    std::uint32_t start = 0;
    for (const QraTestNamespace& ns : builder.namespaces) {
        const auto count = static_cast<std::uint32_t>(ns.entries.size());
        put_field(block, namespace_field(ns.label));
        // The running start follows the entries really present, whatever the overrides say:
        // namespaces of 2 and 3 entries start at 0 and 2.
        put_le(block, ns.start_index.value_or(start), 4);
        put_le(block, ns.entry_count.value_or(count), 4);
        start += count;
    }
    return block;
}

// Writes 60 bytes in the order in which read_archive_layout reads them, so the two must change
// together.
void put_entry(Bytes& out, const dat::QraEntry& entry) {
    put_field(out, entry.namespace_);
    put_le(out, entry.file_id, 4);
    put_le(out, entry.type_id, 4);
    put_le(out, entry.offset, 8);
    put_le(out, entry.size, 4);
    put_le(out, entry.comp_size, 4);
    put_le(out, entry.flags, 1);
    put_le(out, entry.storage_id, 1);
    put_le(out, entry.reserved, 2);
}

} // namespace

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes bytes_of(const platform::ByteBuffer& buffer) {
    return Bytes(buffer.span().begin(), buffer.span().end());
}

Bytes zstd_compress(std::span<const std::uint8_t> data) {
    // The bound is the most that a single-call compression can need, so the buffer never runs
    // short; the unused tail is cut off below.
    Bytes frame(ZSTD_compressBound(data.size()));
    const std::size_t written =
        ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(written))
        throw std::runtime_error(ZSTD_getErrorName(written));
    frame.resize(written);
    return frame;
}

namespace {

// Compresses `size` bytes that `fill` writes into a buffer a megabyte at a time.
template <typename Fill> Bytes stream_compress(std::uint64_t size, bool stated, Fill&& fill) {
    // Frees the context on every way out, the throws below included.
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                       ZSTD_freeCCtx);
    if (!context)
        throw std::bad_alloc();
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, stated ? 1 : 0);
    // A streamed frame's header is written before the end of the input is seen, so the size must
    // be pledged up front. It has to match the bytes fed, or ending the frame fails.
    if (stated)
        ZSTD_CCtx_setPledgedSrcSize(context.get(), size);
    Bytes frame;
    Bytes piece(std::size_t{1} << 20);
    Bytes out(ZSTD_CStreamOutSize());
    // The loop has no condition, so a size of 0 still makes one round with an empty piece and
    // yields a complete, empty frame.
    for (std::uint64_t done = 0;;) {
        // For 2.5 MiB the pieces are 1, 1 and 0.5 MiB. The minimum is taken in 64 bits, before the
        // cast.
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
        fill(std::span(piece).first(length), done);
        done += length;
        // Only the last piece ends the frame.
        const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{piece.data(), length, 0};
        for (;;) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context.get(), &output, &in, mode);
            if (ZSTD_isError(left))
                throw std::runtime_error(ZSTD_getErrorName(left));
            frame.insert(frame.end(), out.begin(),
                         out.begin() + static_cast<std::ptrdiff_t>(output.pos));
            // While more input follows, consuming the piece is enough, as zstd may hold back
            // output. At the end, only a result of 0 means that everything has been flushed.
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                break;
        }
        if (done == size)
            return frame;
    }
}

} // namespace

Bytes zstd_compress_unsized(std::span<const std::uint8_t> data) {
    // With false the header carries no content size, so a reader learns it only by decoding.
    return stream_compress(data.size(), false,
                           [&](std::span<std::uint8_t> piece, std::uint64_t at) {
                               std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at),
                                           piece.size(), piece.begin());
                           });
}

Bytes zstd_frame_of_zeros(std::uint64_t size, bool stated) {
    return stream_compress(size, stated, [](std::span<std::uint8_t> piece, std::uint64_t) {
        std::fill(piece.begin(), piece.end(), std::uint8_t{0});
    });
}

// Lays out header, payloads, namespace records and index in that order. Overrides change the
// numbers written, not where the parts are placed.
QraImage QraBuilder::image() const {
    QraImage image;
    Bytes& out = image.bytes;
    // Reserves the header's room, which is filled in last, once the positions and sizes are known.
    out.resize(dat::QraHeader::kSize);

    for (const QraTestNamespace& ns : namespaces) {
        for (const QraTestEntry& described : ns.entries) {
            const Bytes payload = stored_bytes(described);
            dat::QraEntry entry;
            // An entry can name another namespace than the one whose record covers it, which makes
            // the index and the records disagree.
            entry.namespace_ = namespace_field(described.namespace_field.value_or(ns.label));
            entry.file_id = described.file_id;
            entry.type_id = described.type_id;
            // Taken before the payload is appended, so the default is the payload's true position.
            // An override changes only this number.
            entry.offset = described.offset.value_or(out.size());
            // Counts the data before compression, even if a payload was given.
            entry.size = described.size.value_or(static_cast<std::uint32_t>(described.data.size()));
            entry.comp_size =
                described.comp_size.value_or(static_cast<std::uint32_t>(payload.size()));
            entry.flags = described.flags.value_or(derived_flags(described));
            entry.storage_id = described.storage_id;
            entry.reserved = described.reserved;
            image.entries.push_back(entry);
            out.insert(out.end(), payload.begin(), payload.end());
        }
    }

    const Bytes block = metadata_bytes(*this);
    image.metadata_offset = out.size();
    out.insert(out.end(), block.begin(), block.end());
    // The true position of the index, even when the header is told to state another.
    image.index_position = out.size();
    for (const dat::QraEntry& entry : image.entries)
        put_entry(out, entry);

    // Receives the values as written, overrides included, so that a test can compare them with
    // what a reader returns.
    dat::QraHeader& written = image.header;
    written.magic = header.magic.value_or(dat::QraHeader::kMagic);
    written.version = header.version.value_or(2);
    written.entry_count =
        header.entry_count.value_or(static_cast<std::uint32_t>(image.entries.size()));
    written.index_offset = header.index_offset.value_or(image.index_position);
    written.metadata_size = header.metadata_size.value_or(static_cast<std::uint32_t>(block.size()));
    Bytes header_bytes(written.magic.begin(), written.magic.end());
    put_le(header_bytes, written.version, 4);
    put_le(header_bytes, written.entry_count, 4);
    put_le(header_bytes, written.index_offset, 8);
    put_le(header_bytes, written.metadata_size, 4);
    // Overwrites the start of the room reserved above, so the file does not grow.
    std::copy(header_bytes.begin(), header_bytes.end(), out.begin());

    // Comes last, so that it cuts the finished file short or pads it with zeros while the image's
    // header and entries still describe it whole.
    if (file_size)
        out.resize(*file_size);
    return image;
}

} // namespace quellmar::test_support
