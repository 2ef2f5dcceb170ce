// SPDX-License-Identifier: MIT
#pragma once

#include <fmt/format.h>
#include <iosfwd>
#include <string_view>
#include <utility>

// A leveled logger that writes one line per record on standard error. Every record carries a
// target: the module path of the code that writes it, such as "quellmar_content::repository".
//
// The filter comes from POSECAT_LOG: comma-separated directives, each LEVEL (the level for
// every target), TARGET (every level for that target and the modules below it) or
// TARGET=LEVEL, with the levels off, error, warn, info, debug and trace in any case. The most
// specific target wins. Without a valid directive only error records are written.
// POSECAT_LOG_STYLE chooses whether the level word is coloured: auto (when standard error is
// a terminal, NO_COLOR is unset or empty and TERM is not "dumb"), always or never
// (platform::colour_wanted).
namespace quellmar::platform::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr const char* kFilterVariable = "POSECAT_LOG";
inline constexpr const char* kStyleVariable = "POSECAT_LOG_STYLE";

// Configures the logger from the two environment variables; records go to standard error,
// and each malformed directive is reported there as a warning.
void init_from_env();

// The variables that configure a program's logger, and the level down to which records are
// written when no directive says otherwise.
struct LogEnvironment {
    const char* filter_variable = kFilterVariable;
    const char* style_variable = kStyleVariable;
    Level default_level = Level::Error;
};

// The same from the variables of `environment`, in the same syntax.
void init_from_env(const LogEnvironment& environment);

// Configures the logger from the given texts in the syntax of the two variables. Records go
// to `records`, whose being a terminal decides the auto style; warnings go to `warnings`.
// Both streams must outlive the configuration. A later call replaces an earlier one.
void init(std::string_view filter_spec, std::string_view style_spec, std::ostream& records,
          bool records_on_terminal, std::ostream& warnings);

// What a command line says beats the environment: `style_spec` (such as the value of
// --color, in the syntax of the style variable) replaces the style of the records, and
// `set_level` the whole filter by one level for every target (-q, -v).
void set_style(std::string_view style_spec);
void set_level(Level level);

// Whether a record of this level and target would be written.
bool enabled(std::string_view target, Level level);

// Writes the record when it is enabled.
void write(std::string_view target, Level level, std::string_view message);

// Formats and writes the record only when it is enabled, so that text no record needs is
// never built.
template <typename... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level))
        write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace quellmar::platform::logging
