// SPDX-License-Identifier: MIT
#pragma once

#include "text_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quellmar::dat {

// A set of texts, each with the position of the entry it was first inserted for: open
// addressing over the keyed text hash, so that no table can make its texts collide, with room
// for `count` texts taken at once. The texts must outlive the set.
class TextPositions {
public:
    explicit TextPositions(std::size_t count) : key_(process_text_hash_key()) {
        std::size_t slots = 8;
        while (slots < count + count / 2)
            slots *= 2;
        slots_ = std::make_unique<Slot[]>(slots);
        mask_ = slots - 1;
    }

    // The position held for `text`; when it had none, `position` is inserted and the result is
    // empty.
    std::optional<std::uint32_t> insert(std::string_view text, std::uint32_t position) {
        Slot& slot = slots_[index_of(text)];
        if (slot.used)
            return slot.position;
        slot = {text, position, true};
        return std::nullopt;
    }

    bool contains(std::string_view text) const { return slots_[index_of(text)].used; }

private:
    struct Slot {
        std::string_view text;
        std::uint32_t position = 0;
        bool used = false;
    };

    // The slot that holds `text`, or the empty one where it belongs.
    std::size_t index_of(std::string_view text) const {
        for (std::size_t i = hash_text(text, key_) & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (!slot.used || slot.text == text)
                return i;
        }
    }

    TextHashKey key_;
    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
};

} // namespace quellmar::dat
