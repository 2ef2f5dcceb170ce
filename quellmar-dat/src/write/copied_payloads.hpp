// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quellmar::dat {

// One stored payload of one archive: copies that name the same one share it.
struct PayloadSource {
    const QraReader* archive = nullptr;
    std::uint64_t offset = 0;
    std::uint32_t comp_size = 0;
    // The data's length, for a writer that checks each payload it copies: copies that say
    // otherwise of one payload are told apart, so that each claim is checked. 0 otherwise.
    std::uint32_t size = 0;
    bool compressed = false;

    friend bool operator==(const PayloadSource&, const PayloadSource&) = default;
};

// Where each payload copied so far lies in the output. Asked once per entry copied, so it is
// an open-addressed table of slots: one lookup touches one or two cache lines, where a table of
// linked nodes touches a bucket and then a node, both far apart.
class CopiedPayloads {
public:
    [[nodiscard]] std::optional<std::uint64_t> find(const PayloadSource& source) const {
        if (slots_.empty())
            return std::nullopt;
        for (std::size_t i = hash(source) & mask();; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.source.archive == nullptr)
                return std::nullopt;
            if (slot.source == source)
                return slot.output_offset;
        }
    }

    // Remembers a payload not yet remembered. Throws std::bad_alloc when the table cannot grow.
    void insert(const PayloadSource& source, std::uint64_t output_offset) {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        place(Slot{source, output_offset});
        ++used_;
    }

private:
    struct Slot {
        PayloadSource source; // archive null: free
        std::uint64_t output_offset = 0;
    };

    // splitmix64's finalizer: every bit of the input moves every bit of the output, so that
    // offsets of one archive, which differ in a few bits, do not crowd into a few slots.
    static std::uint64_t mix(std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        return x ^ (x >> 31);
    }
    static std::size_t hash(const PayloadSource& source) {
        const std::uint64_t size_and_flag =
            (std::uint64_t{source.comp_size} << 1) | std::uint64_t{source.compressed};
        return static_cast<std::size_t>(
            mix(reinterpret_cast<std::uintptr_t>(source.archive) ^
                mix(source.offset ^ mix(size_and_flag ^ (std::uint64_t{source.size} << 33)))));
    }
    std::size_t mask() const { return slots_.size() - 1; }

    void place(const Slot& slot) {
        std::size_t i = hash(slot.source) & mask();
        while (slots_[i].source.archive != nullptr)
            i = (i + 1) & mask();
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? std::size_t{1024} : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.source.archive != nullptr)
                place(slot);
    }

    std::vector<Slot> slots_; // a power of two of them, at most half used
    std::size_t used_ = 0;
};

} // namespace quellmar::dat
