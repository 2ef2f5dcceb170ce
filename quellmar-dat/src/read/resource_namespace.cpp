// SPDX-License-Identifier: MIT
#include "quellmar/dat/resource_namespace.hpp"

#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quellmar::dat {

DatResult<ResourceNamespace> ResourceNamespace::new_(std::string_view label) {
    if (label.empty())
        return tl::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
    // A label of exactly kSize bytes is accepted and fills the field, which then holds no
    // terminating zero.
    if (label.size() > kSize)
        return tl::unexpected(DatError::invalid_namespace(
            fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
    // A NUL ends the label when the field is read back, so one inside it would cut the label
    // short.
    if (label.find('\0') != std::string_view::npos)
        return tl::unexpected(DatError::invalid_namespace(
            fmt::format("namespace label '{}' contains a NUL byte", label)));
    // The array starts zeroed, so whatever the label does not cover is already the padding that
    // from_bytes demands.
    Bytes bytes{};
    std::copy(label.begin(), label.end(), bytes.begin());
    return ResourceNamespace(bytes);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(const Bytes& bytes) {
    const auto first_zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    // Everything from the first zero on must be zero, so "ab" followed by zeros passes and "ab",
    // zero, "c" fails. A full field has no zero, the range is empty and the test passes.
    if (std::any_of(first_zero, bytes.end(), [](std::uint8_t b) { return b != 0; }))
        return tl::unexpected(DatError::invalid_namespace(
            "namespace bytes must be zero-padded without embedded trailing data"));
    const auto length = static_cast<std::size_t>(first_zero - bytes.begin());
    if (length == 0)
        return tl::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
    if (auto error = platform::find_utf8_error(std::span(bytes.data(), length)))
        return tl::unexpected(DatError::invalid_namespace(
            fmt::format("namespace bytes are not valid UTF-8: {}", error->text())));
    return ResourceNamespace(bytes);
}

// The view points into this object's bytes and must not outlive it. Without a zero in the field,
// the label is all of it.
std::string_view ResourceNamespace::as_str() const {
    const auto end = std::find(bytes_.begin(), bytes_.end(), std::uint8_t{0});
    const auto length = static_cast<std::size_t>(end - bytes_.begin());
    if (platform::find_utf8_error(std::span(bytes_.data(), length))) {
        std::fputs("internal error: validated resource namespace should remain valid UTF-8\n",
                   stderr);
        std::abort();
    }
    return {reinterpret_cast<const char*>(bytes_.data()), length};
}

} // namespace quellmar::dat
