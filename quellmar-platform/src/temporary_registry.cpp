// SPDX-License-Identifier: MIT
#include "temporary_registry.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace quellmar::platform {

namespace {

constexpr std::size_t kSlotsPerBlock = 64;
// A file name and its terminating zero.
constexpr std::size_t kNameRoom = 256;

enum SlotState : int {
    kFree = 0,
    kFilling = 1, // claimed, its fields not yet written: the handler passes it by
    kHeld = 2,    // folder and name written: the handler removes the file
};

} // namespace

struct TemporarySlot {
    std::atomic<int> state{kFree};
    int folder = -1;
    char name[kNameRoom] = {};
};

namespace {

struct SlotBlock {
    TemporarySlot slots[kSlotsPerBlock];
    std::atomic<SlotBlock*> next{nullptr};
};

// Made before main() runs, with no code: a signal can never find it half built.
constinit SlotBlock first_block;

TemporarySlot* take_free_slot() noexcept {
    SlotBlock* block = &first_block;
    for (;;) {
        for (TemporarySlot& slot : block->slots) {
            int expected = kFree;
            if (slot.state.load(std::memory_order_relaxed) == kFree &&
                slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
                return &slot;
        }
        SlotBlock* next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            auto* grown = new (std::nothrow) SlotBlock();
            if (grown == nullptr)
                return nullptr;
            if (block->next.compare_exchange_strong(next, grown, std::memory_order_acq_rel))
                next = grown;
            else
                delete grown; // another thread added one first: `next` is that one
        }
        block = next;
    }
}

} // namespace

tl::expected<TemporarySlot*, IoError> register_temporary(int folder, std::string_view name) {
    if (name.size() >= kNameRoom)
        return tl::unexpected(IoError::from_errno(ENAMETOOLONG));
    TemporarySlot* slot = take_free_slot();
    if (slot == nullptr)
        return tl::unexpected(IoError::out_of_memory());
    slot->folder = folder;
    std::memcpy(slot->name, name.data(), name.size());
    slot->name[name.size()] = '\0';
    slot->state.store(kHeld, std::memory_order_release);
    return slot;
}

void release_temporary(TemporarySlot* slot) noexcept {
    if (slot != nullptr)
        slot->state.store(kFree, std::memory_order_release);
}

void remove_registered_temporaries() noexcept {
    const int saved = errno;
    for (SlotBlock* block = &first_block; block != nullptr;
         block = block->next.load(std::memory_order_acquire))
        for (TemporarySlot& slot : block->slots)
            if (slot.state.load(std::memory_order_acquire) == kHeld)
                ::unlinkat(slot.folder, slot.name, 0);
    errno = saved;
}

} // namespace quellmar::platform
