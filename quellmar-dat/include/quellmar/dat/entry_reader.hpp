// SPDX-License-Identifier: MIT
#pragma once

// An entry's data a piece at a time: for a program that writes, compares or checks an entry's bytes
// without holding them whole.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quellmar::dat {

// An entry's data as the client reads it (QraReader::read_entry_data), or its stored payload,
// handed over a piece at a time: for a caller that writes, compares or checks the bytes and
// needs no whole copy of them. Whatever the entry claims, it holds a window of output and one
// of input, and zstd's decoder with the window that the frame asks for (up to 128 MiB, taken
// from a budget that all the readers of the process share, so that many threads together hold
// no more than one alone would, or 64 MiB); only a frame that zstd cannot decode in windows
// (the legacy formats 0.1 to 0.3, or a window of more than 128 MiB) is decoded whole, into a
// buffer no larger than its data or its claim, from the same budget.
//
// Before decoding anything it compares what the frame headers say with the entry's size: a
// frame that states another size fails at once, as a decoding that gave that size would.
// Decoding stops as soon as the data would outgrow the entry. Errors are read_entry_data's,
// with its texts: a payload outside the file, a read that fails, a frame that does not decode
// ("Failed to recover compressed file ..."), data of another size ("Decompressed size
// mismatch ..."), and want of memory (an IoError), which says nothing about the entry.
//
// The frames of a payload after its first are decoded as they come, each in windows: a payload
// whose later frame only decodes whole is taken as damaged.
//
// One reader per thread; it keeps its buffers and decoder from one entry to the next.
class EntryReader {
public:
    // The most bytes that next() hands over at a time.
    static constexpr std::size_t kWindow = std::size_t{256} << 10;

    enum class Form {
        data,    // as the client reads it: decompressed when the entry is compressed
        payload, // the stored bytes as they are
    };

    // How the reading of the current entry stands.
    enum class Outcome {
        reading,    // not yet at its end
        whole,      // every byte was handed over, and they were what the entry says
        unreadable, // its payload lies outside the file, or could not be read
        damaged,    // a frame did not decode, or gave more bytes than the entry holds
        other_size, // the frames gave fewer bytes than the entry holds: produced() of them
        no_memory,  // memory could not be had
    };

    // Holds nothing until it starts; a reader whose state cannot be had then fails for want of
    // memory.
    EntryReader() noexcept;
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // Starts on `entry` of `archive`, which must stay open while it is read.
    void start(const QraReader& archive, const QraEntry& entry, Form form = Form::data);
    // Starts on the data of `entry` whose stored payload (comp_size bytes) is `stored`, which
    // must stay in place while it is read.
    void start(std::span<const std::uint8_t> stored, const QraEntry& entry);

    // The next piece of at most kWindow bytes, valid until the next call; an empty piece once
    // every byte has been handed over and found to be what the entry says. After an error,
    // and after the end, it gives the same again.
    [[nodiscard]] DatResult<std::span<const std::uint8_t>> next();

    // The bytes that a whole reading hands over: the entry's size for compressed data, else
    // the stored payload's.
    [[nodiscard]] std::uint64_t size() const;
    // The bytes handed over so far; with Outcome::other_size, the bytes that the data holds.
    [[nodiscard]] std::uint64_t produced() const;
    // The bytes that zstd decoded for the current entry (none for a stored one, or for a
    // frame that failed on what its header states).
    [[nodiscard]] std::uint64_t decompressed() const;
    [[nodiscard]] Outcome outcome() const;

    // Gives back what the current entry holds beyond the reader's windows: the budget's lease
    // and a large decoder. Done by itself at the end of an entry and by start().
    void finish();

private:
    struct State;
    bool have_state();

    std::unique_ptr<State> state_;
};

} // namespace quellmar::dat
