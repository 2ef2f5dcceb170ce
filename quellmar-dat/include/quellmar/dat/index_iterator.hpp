// SPDX-License-Identifier: MIT
#pragma once

// The iterator of the containers of decoded texts: for a program that walks a table's or a
// catalog's entries.

#include <cstddef>
#include <iterator>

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

} // namespace quellmar::dat
