// SPDX-License-Identifier: MIT
#pragma once

// A namespace label: for a program that names the namespaces of the content.

#include "quellmar/dat/error.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

namespace quellmar::dat {

// A namespace label such as "eor/portal", held inline as 32 bytes: 1 to 32 bytes of UTF-8
// without a zero byte, then zero fill. Equality and order compare the 32 bytes as unsigned
// bytes, which is the byte order of the labels ("eor" < "eor/portal" < "eos").
class ResourceNamespace {
public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    // From a caller's label. (`new` in the system's vocabulary; the name is a C++ keyword.)
    [[nodiscard]] static DatResult<ResourceNamespace> new_(std::string_view label);
    // From a 32-byte field read from a file.
    [[nodiscard]] static DatResult<ResourceNamespace> from_bytes(const Bytes& bytes);

    // The label, as a view of the stored bytes.
    std::string_view as_str() const;
    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const ResourceNamespace& a, const ResourceNamespace& b) {
        return std::memcmp(a.bytes_.data(), b.bytes_.data(), kSize) == 0;
    }
    friend std::strong_ordering operator<=>(const ResourceNamespace& a,
                                            const ResourceNamespace& b) {
        return std::memcmp(a.bytes_.data(), b.bytes_.data(), kSize) <=> 0;
    }

private:
    explicit ResourceNamespace(const Bytes& bytes) : bytes_(bytes) {}

    Bytes bytes_;
};

} // namespace quellmar::dat

template <>
struct fmt::formatter<quellmar::dat::ResourceNamespace> : fmt::formatter<std::string_view> {
    auto format(const quellmar::dat::ResourceNamespace& ns, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ns.as_str(), ctx);
    }
};
