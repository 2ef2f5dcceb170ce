// SPDX-License-Identifier: MIT
#include "log_record_formatter.hpp"

#include "indent_lines.hpp"

#include <ctime>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace quellmar::platform::logging {

namespace {

// Renders spdlog records as lines of text. The level selects a word and a colour, the time is
// converted to UTC, and the message follows a bracketed header. Each line is assembled in a local
// string and then appended to the destination buffer. The styling choice is the formatter's only
// state, and a clone carries it over.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kMessageIndent = "    ";

struct LevelLook {
    std::string_view word;
    std::string_view colour;
};

LevelLook look_of(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
        return {"ERROR", "\x1b[31m"};
    case spdlog::level::warn:
        return {"WARN", "\x1b[33m"};
    case spdlog::level::info:
        return {"INFO", "\x1b[32m"};
    case spdlog::level::debug:
        return {"DEBUG", "\x1b[34m"};
    // The values off and n_levels are not severities of a message; they share the look of trace so
    // that every value yields a word.
    case spdlog::level::trace:
    case spdlog::level::off:
    case spdlog::level::n_levels:
        break;
    }
    return {"TRACE", "\x1b[35m"};
}

std::string utc_timestamp(spdlog::log_clock::time_point time) {
    const std::time_t seconds = spdlog::log_clock::to_time_t(time);
    std::tm utc{};
    // Writes into the local tm, whereas gmtime would return a shared buffer that another thread
    // could overwrite.
    gmtime_r(&seconds, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", utc);
}

} // namespace

void LogRecordFormatter::format(const spdlog::details::log_msg& record,
                                spdlog::memory_buf_t& dest) {
    const LevelLook look = look_of(record.level);
    std::string level_word;
    if (styled_) {
        // The padding stays outside the colour so that only the word is coloured.
        level_word =
            fmt::format("{}{}{}{:<{}}", look.colour, look.word, kReset, "", 5 - look.word.size());
    } else {
        // Pads to the same width as the styled form: "WARN" gains one space, "ERROR" none.
        level_word = fmt::format("{:<5}", look.word);
    }

    std::string line =
        fmt::format("[{} {} {}] ", utc_timestamp(record.time), level_word,
                    std::string_view(record.logger_name.data(), record.logger_name.size()));
    append_with_later_lines_indented(
        line, std::string_view(record.payload.data(), record.payload.size()), kMessageIndent);
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> LogRecordFormatter::clone() const {
    return std::make_unique<LogRecordFormatter>(styled_);
}

} // namespace quellmar::platform::logging
