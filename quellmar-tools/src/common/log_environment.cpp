// SPDX-License-Identifier: MIT
#include "common/log_environment.hpp"

#include "common/status_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <unistd.h>

namespace quellmar::tools {

namespace {

std::string_view env_or_empty(const char* name) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return value != nullptr ? std::string_view(value) : std::string_view();
}

void write_record(std::string_view record) {
    // A record never shares a line with a progress line on the same terminal.
    const status_line::Gap gap;
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void init_logging_from_env(const LogEnvironment& environment) {
    platform::logging::init(env_or_empty(environment.filter_variable),
                            env_or_empty(environment.style_variable), write_record,
                            ::isatty(STDERR_FILENO) == 1, std::cerr, environment.default_level);
}

} // namespace quellmar::tools
