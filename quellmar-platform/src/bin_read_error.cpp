// SPDX-License-Identifier: MIT
#include "quellmar/platform/bin_read_error.hpp"

#include <fmt/format.h>

namespace quellmar::platform {

namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kUnbold = "\x1b[22m";

// The piece is a string, not a char, because the box-drawing characters passed here take several
// bytes each in UTF-8.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

void append_location(std::string& out, const BinReadContextFrame& frame) {
    out += fmt::format("     at {}:{}\n", frame.file, frame.line);
}

} // namespace

// Frames are appended as the error travels outwards, so the first one added is the innermost;
// text() relies on this order.
BinReadError& BinReadError::with_context(std::string message, SourceLocation where) {
    frames_.push_back({std::move(message), where.file_name(), where.line()});
    return *this;
}

// Passes `where` on, so that the frame records the location given to this call, not a line in
// here.
BinReadError& BinReadError::with_field_context(std::string_view field, std::string_view record,
                                               SourceLocation where) {
    return with_context(fmt::format("While parsing field '{}' in {}", field, record), where);
}

std::string BinReadError::root_text() const {
    if (const auto* io = std::get_if<IoError>(&root_))
        return io->text();
    // Reached only when the root is no IoError; position 26 is shown as "at 0x1a".
    const auto& assertion = std::get<BinReadAssertion>(root_);
    return fmt::format("{} at 0x{:x}", assertion.message, assertion.position);
}

// Without context this is the bare root text, with no frame or escape codes.
std::string BinReadError::text() const {
    if (frames_.empty())
        return root_text();

    std::string out = "\n \u257a" + repeat("\u2501", 20) + "\u2505 Backtrace \u2505" +
                      repeat("\u2501", 20) + "\u2578\n\n";
    const BinReadContextFrame& innermost = frames_.front();
    // Frame 0 carries the root error and the innermost message together, so the loop starts at 1.
    out += fmt::format(" 0: {}{}Error: {}{}\n           {}{}{}{}\n", kBold, kBold, root_text(),
                       kUnbold, kBold, innermost.message, kUnbold, kUnbold);
    append_location(out, innermost);
    for (std::size_t i = 1; i < frames_.size(); ++i) {
        out += fmt::format(" {}: {}{}{}\n", i, kBold, frames_[i].message, kUnbold);
        append_location(out, frames_[i]);
    }
    // 53 matches the header's width: 20 + 13 for the title with its dashes and spaces + 20.
    out += "\n \u257a" + repeat("\u2501", 53) + "\u2578\n\n";
    return out;
}

} // namespace quellmar::platform
