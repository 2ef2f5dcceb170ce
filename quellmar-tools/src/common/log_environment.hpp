// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/logging.hpp"

// Each program's logger, configured from environment variables of its own (posecat's
// POSECAT_LOG and POSECAT_LOG_STYLE, qra's QRA_LOG and QRA_LOG_STYLE) in the syntax of
// platform::logging, its records written to standard error around the status line.
namespace quellmar::tools {

// The variables that configure a program's logger, and the level down to which records are
// written when no directive says otherwise.
struct LogEnvironment {
    const char* filter_variable = nullptr;
    const char* style_variable = nullptr;
    platform::logging::Level default_level = platform::logging::Level::Error;
};

// Configures the logger from the two variables of `environment` (an unset one is empty):
// records go to standard error, a record never sharing a line with the status line, and each
// malformed directive is reported there as a warning.
void init_logging_from_env(const LogEnvironment& environment);

} // namespace quellmar::tools
