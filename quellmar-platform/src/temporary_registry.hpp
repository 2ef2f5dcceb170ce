// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/io_error.hpp"

#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::platform {

// The temporary files that exist right now, each by the descriptor of its folder and its name,
// which the handler of a termination signal removes. A name is registered before its file is
// made and released once the file is renamed or removed: the handler may find a name whose
// file does not exist (yet, or any more), never a file made without its name registered.
//
// The registry is a list of fixed slots, claimed and released with atomics, which the handler
// walks without a lock or an allocation, calling nothing but unlinkat(). Slots come in blocks
// that are never freed; a block more is made only when every slot is taken.
struct TemporarySlot;

// Registers `name` in `folder`, a descriptor that must stay open until the slot is released.
// Fails only when memory for more slots cannot be had, or for a name longer than a file name
// can be.
[[nodiscard]] tl::expected<TemporarySlot*, IoError> register_temporary(int folder,
                                                                       std::string_view name);
// Forgets the name: its file was renamed or removed. Nothing for a null slot.
void release_temporary(TemporarySlot* slot) noexcept;

// Removes the file of every name registered now. Async-signal-safe.
void remove_registered_temporaries() noexcept;

} // namespace quellmar::platform
