// SPDX-License-Identifier: MIT
#pragma once

// The failure value of the data layer: for a program that tells why an archive, an entry or a table
// could not be read.

#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace quellmar::dat {

using platform::BinReadError;
using platform::IoError;

// The kinds of DatError, in declaration order.
enum class DatErrorKind {
    Io,
    BinRead,
    NotFound,
    DuplicateId,
    DuplicateNamespacedId,
    InvalidMagic,
    UnsupportedVersion,
    InvalidNamespace,
    Corruption,
    DecompressionFailed,
    PathError,
    Other,
    Refused, // an output that the run may not write: its message says why, whole
};

// The single error type of the data layer. Each kind has fixed fields and one message text;
// Io, BinRead and PathError also expose their underlying error as a cause.
class DatError {
public:
    struct NamespacedId {
        std::string namespace_;
        std::uint32_t file_id = 0;
        friend bool operator==(const NamespacedId&, const NamespacedId&) = default;
    };
    struct Decompression {
        std::uint32_t file_id = 0;
        std::string reason; // the decoder's, or empty
        friend bool operator==(const Decompression&, const Decompression&) = default;
    };
    struct PathFailure {
        std::filesystem::path path;
        IoError source;
        friend bool operator==(const PathFailure&, const PathFailure&) = default;
    };

    // Implicit on purpose: an I/O error converts into Io and a reader error into BinRead
    // wherever a DatError is returned.
    DatError(IoError error) : kind_(DatErrorKind::Io), fields_(error) {}
    DatError(BinReadError error) : kind_(DatErrorKind::BinRead), fields_(std::move(error)) {}

    [[nodiscard]] static DatError not_found(std::uint32_t file_id) {
        return {DatErrorKind::NotFound, file_id};
    }
    [[nodiscard]] static DatError duplicate_id(std::uint32_t file_id) {
        return {DatErrorKind::DuplicateId, file_id};
    }
    [[nodiscard]] static DatError duplicate_namespaced_id(std::string namespace_,
                                                          std::uint32_t file_id) {
        return {DatErrorKind::DuplicateNamespacedId, NamespacedId{std::move(namespace_), file_id}};
    }
    [[nodiscard]] static DatError invalid_magic(std::string format) {
        return {DatErrorKind::InvalidMagic, std::move(format)};
    }
    [[nodiscard]] static DatError unsupported_version(std::uint32_t version) {
        return {DatErrorKind::UnsupportedVersion, version};
    }
    [[nodiscard]] static DatError invalid_namespace(std::string message) {
        return {DatErrorKind::InvalidNamespace, std::move(message)};
    }
    [[nodiscard]] static DatError corruption(std::string message) {
        return {DatErrorKind::Corruption, std::move(message)};
    }
    // `reason`: why the decoder gave up (zstd's name for its error). Kept beside the error for a
    // check that reports it, not a cause: the error's text and chain stay those of the kind.
    [[nodiscard]] static DatError decompression_failed(std::uint32_t file_id,
                                                       std::string reason = {}) {
        return {DatErrorKind::DecompressionFailed, Decompression{file_id, std::move(reason)}};
    }
    [[nodiscard]] static DatError path_error(std::filesystem::path path, IoError source) {
        return {DatErrorKind::PathError, PathFailure{std::move(path), source}};
    }
    [[nodiscard]] static DatError other(std::string message) {
        return {DatErrorKind::Other, std::move(message)};
    }
    // "refusing to write {target}: ...", shown as it is, for a caller to report in its own
    // place rather than as the cause of a failed write.
    [[nodiscard]] static DatError refused(std::string message) {
        return {DatErrorKind::Refused, std::move(message)};
    }

    DatErrorKind kind() const { return kind_; }

    // Field access; each is valid only for the kinds that carry that field.
    std::uint32_t file_id() const; // NotFound, DuplicateId, DecompressionFailed
    std::uint32_t version() const; // UnsupportedVersion
    const std::string&
    message() const; // InvalidMagic, InvalidNamespace, Corruption, Other, Refused
    const NamespacedId& namespaced_id() const;  // DuplicateNamespacedId
    const std::string& reason() const;          // DecompressionFailed: the decoder's, or empty
    const IoError& io_error() const;            // Io
    const BinReadError& bin_read_error() const; // BinRead
    const PathFailure& path_failure() const;    // PathError
    // Memory could not be had: an Io error, or a file that could not be opened, with ENOMEM.
    // Says nothing about the data.
    [[nodiscard]] bool is_out_of_memory() const;
    // The file could not be opened because no descriptor was left (EMFILE or ENFILE): any
    // later file would fail alike.
    [[nodiscard]] bool is_out_of_file_descriptors() const;

    // The display text, e.g. "File ID 0E000007 not found in provider".
    std::string text() const;
    // The text of the underlying error for Io, BinRead and PathError; empty for the rest.
    std::optional<std::string> cause_text() const;
    // The text, then the cause's when there is one: the links that the error adds to an
    // ErrorChain, outermost first.
    std::vector<std::string> links() const;
    // Names the kind and its fields; for debugging, not for users.
    std::string debug_string() const;

    friend bool operator==(const DatError&, const DatError&) = default;

private:
    using Fields = std::variant<std::uint32_t, std::string, NamespacedId, IoError, BinReadError,
                                PathFailure, Decompression>;

    DatError(DatErrorKind kind, Fields fields) : kind_(kind), fields_(std::move(fields)) {}

    DatErrorKind kind_;
    Fields fields_;
};

template <typename T> using DatResult = tl::expected<T, DatError>;

} // namespace quellmar::dat
