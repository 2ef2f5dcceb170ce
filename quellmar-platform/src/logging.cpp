// SPDX-License-Identifier: MIT
#include "quellmar/platform/logging.hpp"

#include "log_filter.hpp"
#include "log_record_formatter.hpp"
#include "quellmar/platform/terminal_style.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <string>

namespace quellmar::platform::logging {

namespace {

struct Logger {
    LogFilter filter;
    std::shared_ptr<spdlog::sinks::sink> sink; // none until a program installs one
    bool on_terminal = false;                  // whether the records' sink is a terminal
};

// Hands each formatted record to the program's sink.
class ProgramSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit ProgramSink(RecordSink records) : records_(std::move(records)) {}

private:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        records_(std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override {}

    RecordSink records_;
};

Logger make_logger(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> sink, bool styled_records,
                   bool on_terminal) {
    sink->set_level(spdlog::level::trace);
    sink->set_formatter(std::make_unique<LogRecordFormatter>(styled_records));
    return {std::move(filter), std::move(sink), on_terminal};
}

// Until a program installs a sink, records go nowhere.
Logger& current() {
    static Logger logger;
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

} // namespace

void init(std::string_view filter_spec, std::string_view style_spec, RecordSink sink,
          bool sink_on_terminal, std::ostream& warnings, Level default_level) {
    current() = make_logger(LogFilter::parse(filter_spec, warnings, default_level),
                            std::make_shared<ProgramSink>(std::move(sink)),
                            colour_wanted(style_spec, sink_on_terminal), sink_on_terminal);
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
    if (!logger.sink)
        return;
    logger.sink->set_formatter(
        std::make_unique<LogRecordFormatter>(colour_wanted(style_spec, logger.on_terminal)));
}

void set_level(Level level) {
    current().filter = LogFilter::parse("", std::cerr, level);
}

bool enabled(std::string_view target, Level level) {
    const Logger& logger = current();
    return logger.sink && logger.filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level))
        return;
    try {
        current().sink->log(spdlog::details::log_msg(target, spdlog_level(level), message));
        current().sink->flush();
    } catch (...) {
        // A record that cannot be written is lost; logging never fails the caller.
    }
}

} // namespace quellmar::platform::logging
