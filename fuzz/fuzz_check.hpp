// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/source_location.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace quellmar::fuzz {

// A property of the code under test that the fuzzer found broken: reported as a crash, so
// that libFuzzer keeps the input.
inline void require(bool holds, const char* what,
                    platform::SourceLocation where = platform::SourceLocation::current()) {
    if (holds)
        return;
    fmt::print(stderr, "{}:{}: property broken: {}\n", where.file_name(), where.line(), what);
    std::abort();
}

} // namespace quellmar::fuzz
