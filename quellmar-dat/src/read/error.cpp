// SPDX-License-Identifier: MIT
#include "quellmar/dat/error.hpp"

#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>

namespace quellmar::dat {

// Turns a DatError into the answers its callers need: payload accessors, two resource-exhaustion
// tests, and text for users and for debugging. The payload sits in the variant fields_, and kind_
// decides which alternative is held, so the formatting methods switch on kind_ first and then call
// the matching accessor. An accessor asked for an alternative that is not held throws
// std::bad_variant_access. Since several kinds share one alternative, the held type alone does not
// tell what the value means.
std::uint32_t DatError::file_id() const {
    // This kind keeps its ID next to the reason in Decompression, so the plain integer lookup
    // below would throw for it.
    if (kind_ == DatErrorKind::DecompressionFailed)
        return std::get<Decompression>(fields_).file_id;
    return std::get<std::uint32_t>(fields_);
}
const std::string& DatError::reason() const {
    return std::get<Decompression>(fields_).reason;
}
// Reads the same integer alternative as file_id(), so on a NotFound error it returns the file ID
// without throwing; check the kind first.
std::uint32_t DatError::version() const {
    return std::get<std::uint32_t>(fields_);
}
const std::string& DatError::message() const {
    return std::get<std::string>(fields_);
}
const DatError::NamespacedId& DatError::namespaced_id() const {
    return std::get<NamespacedId>(fields_);
}
const IoError& DatError::io_error() const {
    return std::get<IoError>(fields_);
}
const BinReadError& DatError::bin_read_error() const {
    return std::get<BinReadError>(fields_);
}
const DatError::PathFailure& DatError::path_failure() const {
    return std::get<PathFailure>(fields_);
}

// The kind is tested first because path_failure() throws for other kinds. An Io error answers
// false here, whereas is_out_of_memory() looks into both kinds.
bool DatError::is_out_of_file_descriptors() const {
    return kind_ == DatErrorKind::PathError && path_failure().source.is_out_of_file_descriptors();
}

bool DatError::is_out_of_memory() const {
    return (kind_ == DatErrorKind::Io && io_error().is_out_of_memory()) ||
           (kind_ == DatErrorKind::PathError && path_failure().source.is_out_of_memory());
}

// IDs print as eight padded hex digits, so 0x1A2B becomes 00001A2B. A failed decompression leaves
// its reason out here; debug_string() shows it.
std::string DatError::text() const {
    switch (kind_) {
    case DatErrorKind::Io:
        return fmt::format("IO error: {}", io_error().text());
    case DatErrorKind::BinRead:
        return fmt::format("Binary read error: {}", bin_read_error().text());
    case DatErrorKind::NotFound:
        return fmt::format("File ID {:08X} not found in provider", file_id());
    case DatErrorKind::DuplicateId:
        return fmt::format("Duplicate File ID {:08X} detected", file_id());
    case DatErrorKind::DuplicateNamespacedId:
        return fmt::format("Duplicate namespaced file {}:{:08X} detected",
                           namespaced_id().namespace_, namespaced_id().file_id);
    case DatErrorKind::InvalidMagic:
        return fmt::format("Invalid magic for format: {}", message());
    case DatErrorKind::UnsupportedVersion:
        return fmt::format("Unsupported version: {}", version());
    case DatErrorKind::InvalidNamespace:
        return fmt::format("Invalid namespace: {}", message());
    case DatErrorKind::Corruption:
        return fmt::format("Corruption detected: {}", message());
    case DatErrorKind::DecompressionFailed:
        return fmt::format("Failed to recover compressed file {:08X}", file_id());
    case DatErrorKind::PathError:
        return fmt::format("Failed to open file at {}: {}",
                           platform::display_path(path_failure().path),
                           path_failure().source.text());
    case DatErrorKind::Other:
        return fmt::format("Other error: {}", message());
    // The message stands alone, without a prefix naming the kind.
    case DatErrorKind::Refused:
        return message();
    }
    // Reached only when kind_ holds none of the listed values. Leaving out a default lets
    // compilers warn when a new kind is not handled.
    return {};
}

// Only kinds that wrap another error have a cause; the reason of a failed decompression is not
// reported as one.
std::optional<std::string> DatError::cause_text() const {
    switch (kind_) {
    case DatErrorKind::Io:
        return io_error().text();
    case DatErrorKind::BinRead:
        return bin_read_error().text();
    case DatErrorKind::PathError:
        return path_failure().source.text();
    default:
        return std::nullopt;
    }
}

// Gives one or two strings, outermost first. text() already embeds the cause, so an Io error over
// "X" yields "IO error: X" and then "X".
std::vector<std::string> DatError::links() const {
    std::vector<std::string> links{text()};
    if (auto cause = cause_text())
        links.push_back(std::move(*cause));
    return links;
}

namespace {

constexpr const char* kind_name(DatErrorKind kind) {
    switch (kind) {
    case DatErrorKind::Io:
        return "Io";
    case DatErrorKind::BinRead:
        return "BinRead";
    case DatErrorKind::NotFound:
        return "NotFound";
    case DatErrorKind::DuplicateId:
        return "DuplicateId";
    case DatErrorKind::DuplicateNamespacedId:
        return "DuplicateNamespacedId";
    case DatErrorKind::InvalidMagic:
        return "InvalidMagic";
    case DatErrorKind::UnsupportedVersion:
        return "UnsupportedVersion";
    case DatErrorKind::InvalidNamespace:
        return "InvalidNamespace";
    case DatErrorKind::Corruption:
        return "Corruption";
    case DatErrorKind::DecompressionFailed:
        return "DecompressionFailed";
    case DatErrorKind::PathError:
        return "PathError";
    case DatErrorKind::Other:
        return "Other";
    case DatErrorKind::Refused:
        return "Refused";
    }
    return "?";
}

} // namespace

// The {:?} format quotes and escapes strings, and doubled braces print as single ones. NotFound
// with ID 0x1A2B gives NotFound(0x00001A2B).
std::string DatError::debug_string() const {
    const char* name = kind_name(kind_);
    switch (kind_) {
    case DatErrorKind::NotFound:
    case DatErrorKind::DuplicateId:
        return fmt::format("{}(0x{:08X})", name, file_id());
    case DatErrorKind::DecompressionFailed:
        // An empty reason is dropped rather than printed as a pair of quotes.
        if (reason().empty())
            return fmt::format("{}(0x{:08X})", name, file_id());
        return fmt::format("{}(0x{:08X}, {:?})", name, file_id(), reason());
    case DatErrorKind::UnsupportedVersion:
        return fmt::format("{}({})", name, version());
    case DatErrorKind::DuplicateNamespacedId:
        return fmt::format("{} {{ namespace: {:?}, file_id: 0x{:08X} }}", name,
                           namespaced_id().namespace_, namespaced_id().file_id);
    case DatErrorKind::Io:
        return fmt::format("{}({:?})", name, io_error().text());
    case DatErrorKind::BinRead:
        return fmt::format("{}({:?})", name, bin_read_error().text());
    case DatErrorKind::PathError:
        return fmt::format("{} {{ path: {:?}, source: {:?} }}", name,
                           platform::display_path(path_failure().path),
                           path_failure().source.text());
    // Takes the kinds that carry a message, such as Corruption and Refused. A new kind with a
    // different payload needs its own case, or message() throws here.
    default:
        return fmt::format("{}({:?})", name, message());
    }
}

} // namespace quellmar::dat
