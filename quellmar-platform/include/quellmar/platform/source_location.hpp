// SPDX-License-Identifier: MIT
#pragma once

// Where in the libraries a failure was raised, which DatError carries: for a program that reports
// it.

#include <cstdint>

namespace quellmar::platform {

// A place in our own code: a file name and a line, captured where `current()` is written as a
// default argument. Built on the compiler builtins that GCC and Clang share, because the
// standard library's source_location needs a builtin that Clang 14 lacks.
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            int line = __builtin_LINE()) noexcept {
        return SourceLocation(file, static_cast<std::uint32_t>(line));
    }

    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint32_t line() const noexcept { return line_; }

private:
    constexpr SourceLocation(const char* file, std::uint32_t line) noexcept
        : file_(file), line_(line) {}

    const char* file_;
    std::uint32_t line_;
};

} // namespace quellmar::platform
