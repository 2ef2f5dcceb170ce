// SPDX-License-Identifier: MIT
#include "quellmar/platform/logging.hpp"

#include "log_filter.hpp"
#include "log_record_formatter.hpp"
#include "quellmar/platform/status_line.hpp"
#include "quellmar/platform/terminal_style.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <string>
#include <unistd.h>

namespace quellmar::platform::logging {

namespace {

struct Logger {
    LogFilter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    bool on_terminal = false; // whether the records' stream is a terminal
};

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

Logger make_logger(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> sink, bool styled_records,
                   bool on_terminal) {
    sink->set_level(spdlog::level::trace);
    sink->set_formatter(std::make_unique<LogRecordFormatter>(styled_records));
    return {std::move(filter), std::move(sink), on_terminal};
}

// Until the logger is configured, error records go to standard error.
Logger& current() {
    static Logger logger =
        make_logger(LogFilter(), std::make_shared<spdlog::sinks::stderr_sink_st>(),
                    colour_wanted("auto", stderr_is_terminal()), stderr_is_terminal());
    return logger;
}

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
    case Level::Error:
        return spdlog::level::err;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Info:
        return spdlog::level::info;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Trace:
        return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

std::string_view env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

} // namespace

void init_from_env() {
    init_from_env(LogEnvironment{});
}

void init_from_env(const LogEnvironment& environment) {
    const bool on_terminal = stderr_is_terminal();
    current() = make_logger(LogFilter::parse(env_or_empty(environment.filter_variable), std::cerr,
                                             environment.default_level),
                            std::make_shared<spdlog::sinks::stderr_sink_st>(),
                            colour_wanted(env_or_empty(environment.style_variable), on_terminal),
                            on_terminal);
}

void init(std::string_view filter_spec, std::string_view style_spec, std::ostream& records,
          bool records_on_terminal, std::ostream& warnings) {
    current() =
        make_logger(LogFilter::parse(filter_spec, warnings),
                    std::make_shared<spdlog::sinks::ostream_sink_st>(records),
                    colour_wanted(style_spec, records_on_terminal, "", ""), records_on_terminal);
}

void set_style(std::string_view style_spec) {
    Logger& logger = current();
    logger.sink->set_formatter(
        std::make_unique<LogRecordFormatter>(colour_wanted(style_spec, logger.on_terminal)));
}

void set_level(Level level) {
    current().filter = LogFilter::parse("", std::cerr, level);
}

bool enabled(std::string_view target, Level level) {
    return current().filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level))
        return;
    try {
        // A record never shares a line with a progress line on the same terminal.
        const status_line::Gap gap;
        current().sink->log(spdlog::details::log_msg(target, spdlog_level(level), message));
        current().sink->flush();
    } catch (...) {
        // A record that cannot be written is lost; logging never fails the caller.
    }
}

} // namespace quellmar::platform::logging
