// SPDX-License-Identifier: MIT
#pragma once

// What to read ahead while archives are opened: for a program that mounts content and knows what it
// will read first.

#include "quellmar/dat/archive.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quellmar::dat {

// What a caller will read of the archives once they are open, so that it can be read ahead
// while later archives are still being opened. The namespaces of `lookups` are borrowed.
struct ReadAhead {
    std::span<const ResourceKey> lookups{}; // the index pages that lookups of these keys read
    bool whole_index = false;               // every index entry, as a listing reads them
};

// Opens many archives one after another on the calling thread, with the reads of different
// archives overlapped: on a cold page cache or a network share, nearly all of the time that
// opening thousands of archives takes is waiting for reads issued one at a time.
//
// An archive whose header and namespace metadata are already in memory opens at once, with
// the same two reads as QraReader::open and nothing more. Any other archive is asked for
// what it lacks (a read-ahead hint) and finished later, while the archives after it are
// opened and asked in turn. Once such an archive is open, what `read_ahead` names is asked
// for too. Hints never change a result: each archive comes out exactly as QraReader::open
// would return it, in the order of `paths`.
class QraOpenQueue {
public:
    // `paths` and what `read_ahead` borrows must outlive the queue.
    explicit QraOpenQueue(std::span<const std::string> paths, ReadAhead read_ahead = {});
    QraOpenQueue(QraOpenQueue&&) noexcept;
    QraOpenQueue& operator=(QraOpenQueue&&) noexcept;
    ~QraOpenQueue();

    // The next archive in `paths` order; nullopt after the last. Stopping early is fine: the
    // archives still in flight are closed with the queue.
    [[nodiscard]] std::optional<DatResult<QraReader>> next();

private:
    struct Slot;

    // Starts archives ahead of the one handed out next, up to two stages' worth.
    void read_further_ahead();
    // Closes the archives started ahead of the one handed out next; from then on archives
    // are opened one at a time.
    void stop_reading_ahead();
    // Opens the archive's file into `slot`, or sets its result to the failure. With
    // `may_defer`, a failure for want of descriptors leaves the slot empty instead.
    void open_file(std::size_t archive, Slot& slot, bool may_defer);
    // Opens the archive and reads what is in memory; asks for the rest.
    void start(std::size_t archive);
    // Opens the archive, waiting for whatever reads it still needs.
    void finish(std::size_t archive);
    void try_without_waiting(Slot& slot);
    // Keeps the archive opened from the slot's source, or the failure to open it.
    void settle(Slot& slot, DatResult<QraReader> opened);
    Slot& slot_of(std::size_t archive);

    std::span<const std::string> paths_;
    ReadAhead read_ahead_;
    std::vector<Slot> slots_;   // a ring: archive i lives in slots_[i % slots_.size()]
    std::size_t opened_ = 0;    // archives started
    std::size_t taken_ = 0;     // archives handed out by next()
    bool reading_ahead_ = true; // false once the limit on descriptors was reached
};

} // namespace quellmar::dat
