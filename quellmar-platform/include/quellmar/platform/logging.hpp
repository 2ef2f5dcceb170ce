// SPDX-License-Identifier: MIT
#pragma once

// The libraries' log records: for a program that shows them, which installs a sink and a filter
// here.

#include <fmt/format.h>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <utility>

// A leveled logger, for the libraries' records and the program that shows them: one line per
// record, handed to the sink that the program installs (until then, records go nowhere: a
// library never writes to a standard stream itself). Every record carries a target: the module
// path of the code that writes it, such as "quellmar_content::repository".
//
// The filter is a text of comma-separated directives, each LEVEL (the level for every target),
// TARGET (every level for that target and the modules below it) or TARGET=LEVEL, with the
// levels off, error, warn, info, debug and trace in any case. The most specific target wins.
// Without a valid directive only the records of the default level and above are written. The
// style chooses whether the level word is coloured: auto (when the records' sink is a terminal,
// NO_COLOR is unset or empty and TERM is not "dumb"), always or never (platform::colour_wanted).
// A program typically takes both texts from environment variables of its own.
namespace quellmar::platform::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

// Takes each record that is written, formatted as one line with its line feed. Called on the
// thread that writes the record, one record at a time.
using RecordSink = std::function<void(std::string_view record)>;

// Configures the logger from the given filter and style texts: records go to `sink`, whose
// being a terminal (`sink_on_terminal`) decides the auto style, together with NO_COLOR and TERM
// of this process's environment; each malformed directive is reported to `warnings` as a
// warning, and `default_level` holds where no directive says otherwise. A later call replaces
// an earlier one.
void init(std::string_view filter_spec, std::string_view style_spec, RecordSink sink,
          bool sink_on_terminal, std::ostream& warnings, Level default_level = Level::Error);

// Configures the logger from the given texts in the same syntax. Records go to `records`,
// whose being a terminal decides the auto style; warnings go to `warnings`. Both streams must
// outlive the configuration. A later call replaces an earlier one.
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
