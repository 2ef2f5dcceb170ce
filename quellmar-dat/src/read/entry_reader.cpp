// SPDX-License-Identifier: MIT
#include "quellmar/dat/entry_reader.hpp"

#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "read/decode_budget.hpp"
#include "read/decompress_zstd.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace quellmar::dat {

namespace {

using platform::ByteBuffer;

// A decoder whose frame needs no more than this holds it without a lease, and keeps it from
// one entry to the next: zstd's context, a block of input and a window of up to a megabyte,
// which is what the frames of entries of up to a megabyte, the most common, ask for. It counts
// as part of the reader's own windows.
constexpr std::size_t kUnleasedDecoder = std::size_t{2} << 20;

// The reasons for damaged data that zstd does not give, found before or around its decoding.
constexpr ZstdError kStatesMore =
    ZstdError::damaged("the frame headers state more bytes than the entry holds");
constexpr ZstdError kCutShort = ZstdError::damaged("the payload ends inside a frame");
constexpr ZstdError kLaterFrameWhole =
    ZstdError::damaged("a frame after the first cannot be decoded in windows");
constexpr ZstdError kHoldsMore =
    ZstdError::damaged("the frames decode to more bytes than the entry holds");
constexpr ZstdError kFramesUnclear =
    ZstdError::damaged("the frames' sizes cannot be read from their headers");

DatError out_of_memory() {
    return DatError(platform::IoError::out_of_memory());
}

// Grows `buffer` to at least `size` bytes, keeping none of what it held; false when the memory
// cannot be had.
bool room_for(ByteBuffer& buffer, std::size_t size) {
    if (buffer.size() >= size && !buffer.empty())
        return true;
    auto grown = ByteBuffer::try_uninitialized(std::max<std::size_t>(size, 1));
    if (!grown)
        return false;
    buffer = std::move(*grown);
    return true;
}

} // namespace

struct EntryReader::State {
    enum class Phase {
        begin,  // nothing read yet
        copy,   // the stored bytes, as they are
        stream, // frames decoded in windows
        whole,  // the data decoded whole, handed over from `whole`
        end,    // done: `error` says how
    };

    // The entry.
    const QraReader* archive = nullptr;
    std::span<const std::uint8_t> memory; // the stored payload, when the caller holds it
    bool in_memory = false;
    QraEntry entry;
    bool decode = false;        // compressed data, to be decompressed
    std::uint64_t expected = 0; // what a whole reading hands over
    Phase phase = Phase::end;
    Outcome outcome = Outcome::reading;
    std::optional<DatError> error;
    std::uint64_t produced = 0;
    std::uint64_t decompressed = 0;

    // Stored bytes not yet decoded: in the caller's memory from `memory_taken` on, or in
    // `input` [input_begin, input_end) and then `unread` more in the file from `next_offset`.
    std::size_t memory_taken = 0;
    ByteBuffer input;
    std::size_t input_begin = 0;
    std::size_t input_end = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t unread = 0;

    ByteBuffer output;
    ZstdStream zstd;
    bool frame_open = false;
    bool large_decoder = false; // the decoder holds more than kUnleasedDecoder
    DecodeBudget::Lease lease;
    ByteBuffer whole;
    std::size_t whole_taken = 0;

    void begin(const QraEntry& of, bool compressed_data) {
        finish();
        entry = of;
        decode = compressed_data;
        // A payload in memory is what the caller holds of it, at most comp_size bytes.
        expected = decode ? entry.size : in_memory ? memory.size() : entry.comp_size;
        phase = Phase::begin;
        outcome = Outcome::reading;
        error.reset();
        produced = 0;
        decompressed = 0;
        memory_taken = 0;
        input_begin = 0;
        input_end = 0;
        next_offset = entry.offset;
        unread = in_memory ? 0 : entry.comp_size;
        frame_open = false;
        whole_taken = 0;
    }

    void finish() {
        if (large_decoder)
            zstd.release();
        large_decoder = false;
        lease.reset();
        whole = ByteBuffer();
    }

    DatResult<std::span<const std::uint8_t>> fail(Outcome why, DatError what) {
        phase = Phase::end;
        outcome = why;
        error = std::move(what);
        finish();
        return tl::unexpected(*error);
    }
    DatResult<std::span<const std::uint8_t>> fail_decoding(ZstdError why) {
        return fail(why.failure == ZstdFailure::out_of_memory ? Outcome::no_memory
                                                              : Outcome::damaged,
                    decompression_error(entry, why));
    }
    DatResult<std::span<const std::uint8_t>> fail_reading(DatError what) {
        const Outcome why = what.is_out_of_memory() ? Outcome::no_memory : Outcome::unreadable;
        return fail(why, std::move(what));
    }
    // The data ends, after `total` bytes.
    DatResult<std::span<const std::uint8_t>> ends_after(std::uint64_t total) {
        if (total == expected)
            return std::span<const std::uint8_t>{};
        produced = total;
        return fail(Outcome::other_size,
                    check_decompressed_size(entry, static_cast<std::size_t>(total)).error());
    }

    std::span<const std::uint8_t> pending() const {
        if (in_memory)
            return memory.subspan(memory_taken);
        return input.span().subspan(input_begin, input_end - input_begin);
    }
    void consume(std::size_t bytes) { (in_memory ? memory_taken : input_begin) += bytes; }
    bool input_ends() const { return unread == 0 && pending().empty(); }

    // Reads on from the file until at least `wanted` stored bytes are pending, or all are.
    DatResult<void> fill(std::size_t wanted) {
        if (in_memory || unread == 0 || pending().size() >= wanted)
            return {};
        const std::size_t capacity =
            static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, entry.comp_size));
        if (input.size() < capacity) {
            ByteBuffer kept;
            if (!room_for(kept, capacity))
                return tl::unexpected(out_of_memory());
            std::copy_n(input.data() + input_begin, input_end - input_begin, kept.data());
            input = std::move(kept);
        } else {
            std::memmove(input.data(), input.data() + input_begin, input_end - input_begin);
        }
        input_end -= input_begin;
        input_begin = 0;
        const auto room =
            static_cast<std::size_t>(std::min<std::uint64_t>(unread, input.size() - input_end));
        if (auto read =
                archive->read_file_bytes_into(next_offset, input.span().subspan(input_end, room));
            !read)
            return read;
        input_end += room;
        next_offset += room;
        unread -= room;
        return {};
    }

    DatResult<std::span<const std::uint8_t>> next() {
        switch (phase) {
        case Phase::begin:
            return start_reading();
        case Phase::copy:
            return copy_on();
        case Phase::stream:
            return stream_on();
        case Phase::whole: {
            const std::size_t left = whole.size() - whole_taken;
            if (left == 0) {
                phase = Phase::end;
                outcome = Outcome::whole;
                finish();
                return std::span<const std::uint8_t>{};
            }
            const auto piece = whole.span().subspan(whole_taken, std::min(left, kWindow));
            whole_taken += piece.size();
            produced += piece.size();
            return piece;
        }
        case Phase::end:
            break;
        }
        if (error)
            return tl::unexpected(*error);
        return std::span<const std::uint8_t>{};
    }

    DatResult<std::span<const std::uint8_t>> start_reading() {
        if (!in_memory)
            if (auto in_file = archive->check_entry_range(entry); !in_file)
                return fail(Outcome::unreadable, std::move(in_file.error()));
        if (!decode) {
            phase = Phase::copy;
            return copy_on();
        }
        if (auto read = fill(kWindow); !read)
            return fail_reading(std::move(read.error()));
        const auto view = pending();
        // What the headers say, before anything is decoded or allocated for the data.
        const StatedSize stated = stated_size(view, unread == 0);
        if (stated.bytes > expected)
            return fail_decoding(kStatesMore);
        if (stated.whole && stated.bytes != expected)
            return ends_after(stated.bytes);
        if (view.empty()) {
            phase = Phase::whole; // no frame: the data is empty
            return next();
        }
        const FramePlan plan = frame_plan(view.first(std::min(view.size(), kFrameHeaderBytes)));
        if (!plan.streams)
            return decode_whole();
        hold_decoder(plan.memory);
        zstd.reset();
        frame_open = true;
        phase = Phase::stream;
        return stream_on();
    }

    // Takes a lease for a decoder of `needed` bytes when it needs one.
    void hold_decoder(std::size_t needed) {
        if (needed <= kUnleasedDecoder || (large_decoder && lease.bytes() >= needed))
            return;
        // A larger window is allocated anew: what the decoder holds goes first.
        zstd.release();
        lease.reset();
        lease = DecodeBudget::shared().acquire(needed);
        large_decoder = true;
    }

    DatResult<std::span<const std::uint8_t>> copy_on() {
        const std::uint64_t left = expected - produced;
        if (left == 0) {
            phase = Phase::end;
            outcome = Outcome::whole;
            return std::span<const std::uint8_t>{};
        }
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWindow));
        if (in_memory) {
            const auto piece = memory.subspan(static_cast<std::size_t>(produced), length);
            produced += length;
            return piece;
        }
        if (!room_for(output, length))
            return fail(Outcome::no_memory, out_of_memory());
        const auto piece = output.span().first(length);
        if (auto read = archive->read_file_bytes_into(entry.offset + produced, piece); !read)
            return fail_reading(std::move(read.error()));
        produced += length;
        return std::span<const std::uint8_t>(piece);
    }

    DatResult<std::span<const std::uint8_t>> stream_on() {
        // One byte more than the data may hold, so that a frame that goes on is seen.
        const auto room =
            static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, expected + 1 - produced));
        if (!room_for(output, room))
            return fail(Outcome::no_memory, out_of_memory());
        const auto window = output.span().first(room);
        std::size_t filled = 0;
        bool ended = false;
        while (filled < room) {
            if (pending().empty()) {
                if (unread == 0) {
                    // A frame cut short by the end of the payload.
                    if (frame_open)
                        return fail_decoding(kCutShort);
                    ended = true;
                    break;
                }
                if (auto read = fill(1); !read)
                    return fail_reading(std::move(read.error()));
            }
            const auto input_piece = pending();
            auto step = zstd.decode(input_piece, window.subspan(filled));
            if (!step)
                return fail_decoding(step.error());
            consume(step->consumed);
            filled += step->produced;
            decompressed += step->produced;
            frame_open = !step->frame_done;
            if (step->frame_done) {
                if (input_ends()) {
                    ended = true;
                    break;
                }
                // The next frame: the window it asks for.
                if (auto read = fill(kFrameHeaderBytes); !read)
                    return fail_reading(std::move(read.error()));
                const auto view = pending();
                const FramePlan plan =
                    frame_plan(view.first(std::min(view.size(), kFrameHeaderBytes)));
                if (!plan.streams)
                    return fail_decoding(kLaterFrameWhole);
                hold_decoder(plan.memory);
                frame_open = true;
            } else if (step->consumed == input_piece.size() && unread == 0 && filled < room) {
                // zstd wants more than the payload holds.
                return fail_decoding(kCutShort);
            }
        }
        if (produced + filled > expected)
            return fail_decoding(kHoldsMore);
        if (ended && produced + filled != expected)
            return ends_after(produced + filled);
        produced += filled;
        if (ended) {
            finish();
            phase = Phase::whole; // nothing left in `whole`: the call after this one ends
            if (filled == 0)
                return next();
        }
        return std::span<const std::uint8_t>(window.first(filled));
    }

    // A payload whose first frame zstd cannot decode in windows: decoded in one piece, into a
    // buffer of the entry's size or of the most that its frames can hold, if less.
    DatResult<std::span<const std::uint8_t>> decode_whole() {
        ByteBuffer copy;
        std::span<const std::uint8_t> stored = memory;
        if (!in_memory) {
            lease = DecodeBudget::shared().acquire(entry.comp_size);
            if (!room_for(copy, entry.comp_size))
                return fail(Outcome::no_memory, out_of_memory());
            const auto bytes = copy.span().first(entry.comp_size);
            if (auto read = archive->read_file_bytes_into(entry.offset, bytes); !read)
                return fail_reading(std::move(read.error()));
            stored = bytes;
        }
        const std::optional<std::uint64_t> bound = decoded_bound(stored);
        if (!bound)
            return fail_decoding(kFramesUnclear);
        const auto capacity = static_cast<std::size_t>(std::min(expected, *bound));
        lease.reset();
        lease = DecodeBudget::shared().acquire(capacity + copy.size());
        auto data = decompress_zstd(stored, capacity);
        if (!data)
            return fail_decoding(data.error());
        decompressed = data->size();
        if (data->size() != expected)
            return ends_after(data->size());
        whole = std::move(*data);
        phase = Phase::whole;
        return next();
    }
};

EntryReader::EntryReader() noexcept = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

bool EntryReader::have_state() {
    if (!state_)
        state_.reset(new (std::nothrow) State());
    return state_ != nullptr;
}

void EntryReader::start(const QraReader& archive, const QraEntry& entry, Form form) {
    if (!have_state())
        return;
    state_->archive = &archive;
    state_->in_memory = false;
    state_->memory = {};
    state_->begin(entry, form == Form::data && entry.compressed());
}

void EntryReader::start(std::span<const std::uint8_t> stored, const QraEntry& entry) {
    if (!have_state())
        return;
    state_->archive = nullptr;
    state_->in_memory = true;
    state_->memory = stored.first(std::min<std::size_t>(stored.size(), entry.comp_size));
    state_->begin(entry, entry.compressed());
}

DatResult<std::span<const std::uint8_t>> EntryReader::next() {
    if (!state_)
        return tl::unexpected(out_of_memory());
    // An error's text that cannot be copied for want of memory is that want.
    return platform::out_of_memory_as_error([&] { return state_->next(); }, out_of_memory);
}

std::uint64_t EntryReader::size() const {
    return state_ ? state_->expected : 0;
}

std::uint64_t EntryReader::produced() const {
    return state_ ? state_->produced : 0;
}

std::uint64_t EntryReader::decompressed() const {
    return state_ ? state_->decompressed : 0;
}

EntryReader::Outcome EntryReader::outcome() const {
    return state_ ? state_->outcome : Outcome::no_memory;
}

void EntryReader::finish() {
    if (state_)
        state_->finish();
}

} // namespace quellmar::dat
