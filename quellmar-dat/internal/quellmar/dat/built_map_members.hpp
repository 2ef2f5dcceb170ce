// SPDX-License-Identifier: MIT
#pragma once

// The members of dat::BuiltMap, for the source that instantiates it where its `Built` is known:
//   template class BuiltMap<TextHashMap<std::string_view>, ...>;

#include "quellmar/dat/index_iterator.hpp"

#include <utility>

namespace quellmar::dat {

template <typename Built, typename Element, typename Found>
BuiltMap<Built, Element, Found>::BuiltMap() = default;
// Takes ownership of the built index. A null pointer is accepted and behaves as an empty map.
template <typename Built, typename Element, typename Found>
BuiltMap<Built, Element, Found>::BuiltMap(std::unique_ptr<const Built> built)
    : built_(std::move(built)) {}
template <typename Built, typename Element, typename Found>
BuiltMap<Built, Element, Found>::BuiltMap(BuiltMap&&) noexcept = default;
template <typename Built, typename Element, typename Found>
BuiltMap<Built, Element, Found>&
BuiltMap<Built, Element, Found>::operator=(BuiltMap&&) noexcept = default;
// Destroying the `std::unique_ptr` deletes a `Built`, which needs its complete type, so this must
// be instantiated where `Built` is defined.
template <typename Built, typename Element, typename Found>
BuiltMap<Built, Element, Found>::~BuiltMap() = default;

template <typename Built, typename Element, typename Found>
std::size_t BuiltMap<Built, Element, Found>::size() const {
    // A map that was default-constructed or moved from holds no `Built` and counts as empty.
    return built_ ? built_->size() : 0;
}

template <typename Built, typename Element, typename Found>
Element BuiltMap<Built, Element, Found>::at(std::size_t position) const {
    // Has no null check: `position` must be below size(), which no position is in an empty map.
    return built_->at(position);
}

template <typename Built, typename Element, typename Found>
std::optional<Found> BuiltMap<Built, Element, Found>::find(std::string_view key) const {
    // An empty map answers as it does for an absent key.
    return built_ ? built_->find(key) : std::nullopt;
}

} // namespace quellmar::dat
