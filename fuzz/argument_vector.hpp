// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::fuzz {

// The command-line fuzzers' input: the arguments separated by zero bytes, the program name
// first, any other bytes (non-UTF-8 included) inside them. The empty input is the empty vector.
inline std::vector<std::string> split_arguments(std::string_view input) {
    std::vector<std::string> arguments;
    if (input.empty())
        return arguments;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = input.find('\0', start);
        arguments.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos)
            return arguments;
        start = end + 1;
    }
}

} // namespace quellmar::fuzz
