// SPDX-License-Identifier: MIT
#pragma once

// The containers of decoded texts and their iterator: for a program that walks a table's or a
// catalog's entries.

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

namespace quellmar::dat {

// An iterator over a container whose elements are made when they are read: it holds the
// container and a position, and dereferencing yields `container.at(position)` by value. The
// containers of decoded texts keep their texts packed, not as views, and hand each element
// out as views made on the spot.
template <typename Container> class IndexIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Container::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    // What operator-> hands out: the element, held long enough for one member access.
    struct Arrow {
        value_type element;
        const value_type* operator->() const { return &element; }
    };

    IndexIterator() = default;
    IndexIterator(const Container* container, std::size_t position)
        : container_(container), position_(position) {}

    value_type operator*() const { return container_->at(position_); }
    Arrow operator->() const { return {**this}; }
    IndexIterator& operator++() {
        ++position_;
        return *this;
    }
    IndexIterator operator++(int) {
        IndexIterator before = *this;
        ++position_;
        return before;
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) {
        return a.position_ == b.position_;
    }

private:
    const Container* container_ = nullptr;
    std::size_t position_ = 0;
};

// A container of decoded texts as a program holds it (a table's ChatTextMap, a catalog's
// SortedTextMap): a handle on what a decoder built once and then only reads, `Built`, which
// gives size(), at(position) and find(key); empty when nothing was built. Its elements are
// views into the texts of the table or catalog that owns it; the handle moves but cannot be
// copied, so that no copy of it outlives them. Its members are instantiated, where `Built` is
// known, for each kind of container.
template <typename Built, typename Element, typename Found> class BuiltMap {
public:
    using value_type = Element;
    using iterator = IndexIterator<BuiltMap>;

    BuiltMap();
    explicit BuiltMap(std::unique_ptr<const Built> built);
    BuiltMap(BuiltMap&&) noexcept;
    BuiltMap& operator=(BuiltMap&&) noexcept;
    BuiltMap(const BuiltMap&) = delete;
    BuiltMap& operator=(const BuiltMap&) = delete;
    ~BuiltMap();

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    // The element at `position`; `position` must be less than size().
    Element at(std::size_t position) const;
    std::optional<Found> find(std::string_view key) const;

    // What was built; null when nothing was.
    const Built* built() const { return built_.get(); }

private:
    std::unique_ptr<const Built> built_;
};

} // namespace quellmar::dat
