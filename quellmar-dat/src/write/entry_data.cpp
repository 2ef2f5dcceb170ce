// SPDX-License-Identifier: MIT
#include "write/entry_data.hpp"

#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/platform/file.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace quellmar::dat {

namespace {

using platform::ByteBuffer;

// How much of a file holds_the_same_data compares at a time.
constexpr std::size_t kComparePiece = std::size_t{1} << 20;

} // namespace

namespace {

// For a file that passes the length check in read_file and then gives more bytes than the limit
// while it is read. Its final size is not known at that point, so the message names the limit
// alone, where the check on length() names the size too.
DatError too_large(const std::filesystem::path& path) {
    return DatError::other(fmt::format("{} holds more than the {} bytes that an entry can hold",
                                       path.native(), kMaxEntryData));
}

// The whole content of the file at `path`, read until it ends (platform::File::read_whole).
DatResult<ByteBuffer> read_file(const std::filesystem::path& path,
                                const platform::OutputFile& output) {
    auto file = platform::File::open_read_only(path);
    if (!file)
        return tl::unexpected(DatError::path_error(path, file.error()));
    // Asked of the identity of the file just opened, not of its path, and before any content is
    // read.
    if (output.replaces(file->identity()))
        return tl::unexpected(DatError::refused(output.input_refusal(path)));
    // Checked before the read, so that a file too large by its length costs no buffer: 4294967295
    // bytes pass, 4294967296 do not.
    if (file->length() > kMaxEntryData)
        return tl::unexpected(DatError::other(
            fmt::format("{} holds {} bytes, more than the {} that an entry can hold", path.native(),
                        file->length(), kMaxEntryData)));
    // The limit is given again because the file may grow after length() was asked.
    auto bytes = file->read_whole(kMaxEntryData);
    // An error without an `io` part means that the limit was passed. This test comes first because
    // the two after it dereference `io`.
    if (!bytes && !bytes.error().io)
        return tl::unexpected(too_large(path));
    // A lack of memory says nothing about the file, so this error leaves the path out.
    if (!bytes && bytes.error().io->is_out_of_memory())
        return tl::unexpected(DatError(*bytes.error().io));
    if (!bytes)
        return tl::unexpected(DatError::path_error(path, *bytes.error().io));
    return std::move(*bytes);
}

// The frame of a compressed file as the stored form, checked here to give its recorded size,
// because an entry whose frame does not would make a damaged archive. The frame is decoded in
// windows and the data dropped as it comes: a size recorded by hand costs no memory of its own.
DatResult<void> read_compressed_file(const CompressedFile& source, const PathTable& paths,
                                     const platform::OutputFile& output, PreparedPayload& payload) {
    const std::filesystem::path path = paths[source.path];
    auto frame = read_file(path, output);
    if (!frame)
        return tl::unexpected(std::move(frame.error()));
    // The cast loses nothing: read_file refuses content longer than kMaxEntryData, the largest
    // value of 32 bits.
    const QraEntry entry{.size = source.size,
                         .comp_size = static_cast<std::uint32_t>(frame->size()),
                         .flags = QraEntry::kCompressed};
    EntryReader reader;
    reader.start(frame->span(), entry);
    // The body is empty because next() does the work. The loop stops at a failed piece or an empty
    // one, and outcome() then tells which end it was.
    for (auto piece = reader.next(); piece && !piece->empty(); piece = reader.next()) {
    }
    // Told apart before the general test, which would otherwise blame the frame for a lack of
    // memory.
    if (reader.outcome() == EntryReader::Outcome::no_memory)
        return tl::unexpected(DatError(platform::IoError::out_of_memory()));
    if (reader.outcome() != EntryReader::Outcome::whole)
        return tl::unexpected(DatError::other(
            fmt::format("{} is not a zstd frame of the {} bytes that its entry records",
                        path.native(), source.size)));
    // The digest and the size are taken before the move below empties `frame`.
    payload.digest = digest_of(frame->span());
    payload.frame_size = frame->size();
    payload.frame = std::move(*frame);
    // `data` stays empty here, so data_size() answers with this recorded size, while stored()
    // gives the frame.
    payload.frame_data_size = source.size;
    return {};
}

} // namespace

DatResult<PreparedPayload> read_entry_data(const EntryData& source, const PathTable& paths,
                                           const platform::OutputFile& output) {
    PreparedPayload payload;
    // The span borrows the caller's buffer, so `source` must outlive the payload. The digest is
    // added at the end, as for a plain file.
    if (const auto* bytes = std::get_if<ByteBuffer>(&source)) {
        payload.data = bytes->span();
    } else if (const auto* copy = std::get_if<std::unique_ptr<const QraStoredCopy>>(&source)) {
        auto stored = (*copy)->archive->read_entry_payload((*copy)->entry);
        if (!stored)
            return tl::unexpected(std::move(stored.error()));
        // Moved first, so that the span below views the buffer that the payload itself holds.
        payload.owned = std::move(*stored);
        payload.data = payload.owned.span();
        payload.copied = true;
        return payload;
    } else if (const auto* compressed = std::get_if<CompressedFile>(&source)) {
        if (auto read = read_compressed_file(*compressed, paths, output, payload); !read)
            return tl::unexpected(std::move(read.error()));
        return payload;
    } else {
        auto data = read_file(paths[std::get<SourceFile>(source).path], output);
        if (!data)
            return tl::unexpected(std::move(data.error()));
        payload.owned = std::move(*data);
        payload.data = payload.owned.span();
    }
    payload.digest = digest_of(payload.data);
    return payload;
}

std::uint64_t digest_of(std::span<const std::uint8_t> bytes) {
    // Eight bytes a step, each folded in with a multiply and a rotation: fast next to reading
    // and compressing, and equal digests are confirmed byte for byte.
    constexpr std::uint64_t kPrime = 0x9E3779B185EBCA87;
    // The length goes into the starting value. kPrime is odd, so different lengths give different
    // products modulo 2^64 and start from different states.
    std::uint64_t digest = 0xCBF29CE484222325 ^ (bytes.size() * kPrime);
    std::size_t i = 0;
    // With 20 bytes this takes the words at 0 and 8 and stops at 16, as 24 is past the end; the
    // last four bytes go one at a time below.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy reads a word at any alignment. The word has the machine's byte order, so a digest
        // is comparable only between machines of the same order.
        std::memcpy(&word, bytes.data() + i, 8);
        digest = ((digest ^ word) * kPrime);
        // A multiply carries only towards higher bits; the rotation by 31 brings the high ones
        // back down for the next step.
        digest = (digest << 31) | (digest >> 33);
    }
    for (; i < bytes.size(); ++i)
        digest = (digest ^ bytes[i]) * kPrime;
    return digest ^ (digest >> 29);
}

bool holds_the_same_data(const EntryData& source, const PathTable& paths,
                         std::span<const std::uint8_t> data) {
    // The sizes are compared first, as std::equal reads as many bytes from the buffer as `data`
    // has.
    if (const auto* bytes = std::get_if<ByteBuffer>(&source))
        return bytes->size() == data.size() &&
               std::equal(data.begin(), data.end(), bytes->span().begin());
    if (std::holds_alternative<std::unique_ptr<const QraStoredCopy>>(source))
        return false;
    const auto* compressed = std::get_if<CompressedFile>(&source);
    const std::uint32_t path =
        compressed != nullptr ? compressed->path : std::get<SourceFile>(source).path;
    auto file = platform::File::open_read_only(paths[path]);
    // A different length settles the answer without a read.
    if (!file || file->length() != data.size())
        return false;
    auto piece = ByteBuffer::try_uninitialized(std::min(kComparePiece, data.size()));
    if (!piece)
        return false;
    // With 2.5 MiB of data the pieces start at 0, 1 and 2 MiB, and the last is half a piece. With
    // empty data the body does not run, so a piece size of 0 cannot stall the loop.
    for (std::size_t offset = 0; offset < data.size(); offset += piece->size()) {
        const std::size_t length = std::min(piece->size(), data.size() - offset);
        const auto read = piece->span().first(length);
        // The read stands before the comparison, so `read` is compared only once it is filled.
        if (!file->read_exact_at(read, offset) ||
            !std::equal(read.begin(), read.end(),
                        data.begin() + static_cast<std::ptrdiff_t>(offset)))
            return false;
    }
    return true;
}

} // namespace quellmar::dat
