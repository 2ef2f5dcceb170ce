// SPDX-License-Identifier: MIT
#include "chat_pose_texts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quellmar::dat {

namespace {

// Keeps converted texts in one growing buffer and turns views back into references. A conversion
// asks converted_tail for room, writes there and then calls commit_converted, which moves the end
// past what was written. References hold offsets, so they outlast a move to a larger buffer, while
// pointers into the old one do not.
constexpr std::size_t kMinConvertedCapacity = 4096;

} // namespace

char* ChatPoseTexts::converted_tail(std::size_t most) {
    if (most > converted_capacity_ - converted_size_) {
        // With 4,000 of 4,096 bytes used, a request for 200 gives max(8192, 4200, 4096) = 8,192;
        // the middle term covers requests that doubling would not.
        const std::size_t capacity =
            std::max({converted_capacity_ * 2, converted_size_ + most, kMinConvertedCapacity});
        auto grown = std::unique_ptr<char[]>(new char[capacity]);
        if (converted_size_ > 0)
            std::memcpy(grown.get(), converted_.get(), converted_size_);
        converted_ = std::move(grown);
        converted_capacity_ = capacity;
    }
    return converted_.get() + converted_size_;
}

PackedText ChatPoseTexts::locate(std::string_view text) const {
    if (text.empty())
        return {};
    // Addresses as numbers: the view lies in one of the two buffers, and comparing it with
    // the other is not defined for pointers.
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto contents = reinterpret_cast<std::uintptr_t>(contents_.data());
    // The start is compared first, so that the subtractions cannot wrap below zero.
    if (at >= contents && at - contents <= contents_.size() &&
        text.size() <= contents_.size() - (at - contents))
        return in_contents(at - contents, text.size());
    return {at - reinterpret_cast<std::uintptr_t>(converted_.get()), text.size(), kConverted};
}

PackedText ChatPoseTexts::commit_converted(std::size_t written) {
    const PackedText ref(converted_size_, written, kConverted);
    converted_size_ += written;
    return ref;
}

} // namespace quellmar::dat
