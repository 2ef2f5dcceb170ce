// SPDX-License-Identifier: MIT
#pragma once

// The error of a failed binary read, which DatError carries: for a program that reports why an
// archive or a table could not be read.

#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/source_location.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quellmar::platform {

// A failed assertion of the binary reader: rendered as "{message} at 0x{position:x}".
struct BinReadAssertion {
    std::string message;
    std::uint64_t position = 0;

    friend bool operator==(const BinReadAssertion&, const BinReadAssertion&) = default;
};

// One level of context added by reading code on the way up: the message (normally
// "While parsing field '{}' in {}") and where in the reading code it was added.
struct BinReadContextFrame {
    std::string message;
    std::string file;
    std::uint32_t line = 0;

    friend bool operator==(const BinReadContextFrame&, const BinReadContextFrame&) = default;
};

// An error of the binary reader: the root failure plus the context frames collected while it
// travelled outward, innermost first.
class BinReadError {
public:
    using Root = std::variant<IoError, BinReadAssertion>;

    // Implicit on purpose: either root converts into a reader error wherever one is returned.
    BinReadError(IoError io) : root_(io) {}
    BinReadError(BinReadAssertion assertion) : root_(std::move(assertion)) {}

    const Root& root() const { return root_; }
    const std::vector<BinReadContextFrame>& frames() const { return frames_; }

    // Adds an outer frame.
    BinReadError& with_context(std::string message,
                               SourceLocation where = SourceLocation::current());
    // Adds the frame "While parsing field '{field}' in {record}".
    BinReadError& with_field_context(std::string_view field, std::string_view record,
                                     SourceLocation where = SourceLocation::current());

    // The root's own text, without frames.
    std::string root_text() const;
    // The root's text when there are no frames, else the multi-line backtrace rendering.
    std::string text() const;

    friend bool operator==(const BinReadError&, const BinReadError&) = default;

private:
    Root root_;
    std::vector<BinReadContextFrame> frames_;
};

} // namespace quellmar::platform
