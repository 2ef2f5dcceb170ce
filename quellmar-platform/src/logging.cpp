// SPDX-License-Identifier: MIT
#include "quellmar/platform/logging.hpp"

#include "ascii_case.hpp"
#include "log_record_formatter.hpp"
#include "quellmar/platform/terminal_style.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::platform::logging {

// The most verbose level that a filter lets through; Off lets nothing through.
enum class Threshold { Off, Error, Warn, Info, Debug, Trace };

// Which records are written: a default threshold plus thresholds for targets. A target covers
// the records whose target equals it or continues it after "::"; the longest covering target
// decides, and the default applies when none covers a record.
class LogFilter {
public:
    // Only error records.
    LogFilter() = default;

    // Reads comma-separated directives; each malformed one is reported on `warnings` and
    // skipped.
    static LogFilter parse(std::string_view spec, std::ostream& warnings);
    // The same with another threshold for records that no directive covers.
    static LogFilter parse(std::string_view spec, std::ostream& warnings, Level default_level);

    // Judges by thresholds alone; the free function of the same name also requires an installed
    // sink.
    bool enabled(std::string_view target, Level level) const;

private:
    struct TargetThreshold {
        // An owned copy, because parse passes in views of the caller's specification.
        std::string target;
        Threshold threshold;
    };

    // Leaves the entries in targets_ alone, so a bare level word affects just the records that no
    // target covers.
    void set_default(Threshold threshold) { default_threshold_ = threshold; }
    void set_target(std::string_view target, Threshold threshold);

    Threshold default_threshold_ = Threshold::Error;
    // Holds each target once. The order has no influence on the outcome, since enabled compares
    // lengths.
    std::vector<TargetThreshold> targets_;
};

namespace {

// The result is a view into the same characters and lives no longer than they do; blank text gives
// an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlank) + 1 - first);
}

// The whole word must match, in either case: "WARN" is a level, but "warning" is not and, standing
// alone in a specification, becomes a target.
std::optional<Threshold> parse_threshold(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, Threshold>, 6> kWords{{
        {"off", Threshold::Off},
        {"error", Threshold::Error},
        {"warn", Threshold::Warn},
        {"info", Threshold::Info},
        {"debug", Threshold::Debug},
        {"trace", Threshold::Trace},
    }};
    for (const auto& [name, threshold] : kWords) {
        if (equals_ignoring_ascii_case(word, name))
            return threshold;
    }
    return std::nullopt;
}

// Puts a level on the scale that enabled compares on. The result is at least Error, so it always
// lies above Off.
Threshold threshold_of(Level level) {
    switch (level) {
    case Level::Error:
        return Threshold::Error;
    case Level::Warn:
        return Threshold::Warn;
    case Level::Info:
        return Threshold::Info;
    case Level::Debug:
        return Threshold::Debug;
    case Level::Trace:
        return Threshold::Trace;
    }
    return Threshold::Trace;
}

// A prefix counts only at a segment border: "db" covers "db::pool", whose rest is "::pool", but
// not "dbase", whose rest is "ase".
bool covers(std::string_view filter_target, std::string_view record_target) {
    if (!record_target.starts_with(filter_target))
        return false;
    const std::string_view rest = record_target.substr(filter_target.size());
    return rest.empty() || rest.starts_with("::");
}

} // namespace

LogFilter LogFilter::parse(std::string_view spec, std::ostream& warnings) {
    return parse(spec, warnings, Level::Error);
}

LogFilter LogFilter::parse(std::string_view spec, std::ostream& warnings, Level default_level) {
    LogFilter filter;
    // Set before the loop, so that a bare level word in the specification can still replace it.
    filter.set_default(threshold_of(default_level));
    std::size_t start = 0;
    while (start <= spec.size()) {
        // For "warn,net=debug" the comma is found at 4, then the missing one is taken as 14, the
        // length. That makes start 15, which ends the loop.
        const std::size_t comma = std::min(spec.find(',', start), spec.size());
        const std::string_view directive = trim(spec.substr(start, comma - start));
        start = comma + 1;
        // Doubled or trailing commas are skipped without a warning.
        if (directive.empty())
            continue;

        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            // A bare word that names no level is a target.
            if (const auto threshold = parse_threshold(directive)) {
                filter.set_default(*threshold);
            } else {
                // A target without a level lets all of its records through, Trace being the most
                // verbose threshold.
                filter.set_target(directive, Threshold::Trace);
            }
            continue;
        }

        const std::string_view target = trim(directive.substr(0, equals));
        const std::string_view level_word = trim(directive.substr(equals + 1));
        const auto threshold = parse_threshold(level_word);
        // A second '=' leaves a level word that names no level.
        if (target.empty() || !threshold) {
            warnings << fmt::format("warning: invalid logging spec '{}', ignoring it\n", directive);
            continue;
        }
        filter.set_target(target, *threshold);
    }
    return filter;
}

bool LogFilter::enabled(std::string_view target, Level level) const {
    const TargetThreshold* most_specific = nullptr;
    for (const TargetThreshold& entry : targets_) {
        // Only a strictly longer target takes over: for "net::tcp::rx", "net::tcp" beats "net"
        // whichever of them was listed first.
        if (covers(entry.target, target) &&
            (most_specific == nullptr || entry.target.size() > most_specific->target.size())) {
            most_specific = &entry;
        }
    }
    const Threshold threshold =
        most_specific != nullptr ? most_specific->threshold : default_threshold_;
    // With a threshold of Warn (2), Error (1) passes and Info (3) does not.
    return threshold_of(level) <= threshold;
}

void LogFilter::set_target(std::string_view target, Threshold threshold) {
    // The last directive for a target wins: "net=info,net=off" leaves a single entry, and it
    // silences net.
    const auto same = std::ranges::find(targets_, target, &TargetThreshold::target);
    if (same != targets_.end()) {
        same->threshold = threshold;
    } else {
        targets_.push_back({std::string(target), threshold});
    }
}

namespace {

// The state behind all the free functions. Both init overloads replace it as a whole, while
// set_style and set_level change one part and keep the rest.
struct Logger {
    LogFilter filter;
    std::shared_ptr<spdlog::sinks::sink> sink; // none until a program installs one
    // Kept so that set_style can decide about colour again after init.
    bool on_terminal = false;                  // whether the records' sink is a terminal
};

// Hands each formatted record to the program's sink.
class ProgramSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit ProgramSink(RecordSink records) : records_(std::move(records)) {}

private:
    // The base class hands over the raw record, so the formatting happens here. The buffer is
    // local: a RecordSink that wants to keep the text must copy it before it returns.
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        records_(std::string_view(formatted.data(), formatted.size()));
    }
    // Nothing is held back in this class; each record has already been handed on.
    void flush_() override {}

    RecordSink records_;
};

Logger make_logger(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> sink, bool styled_records,
                   bool on_terminal) {
    // Leaves the choice of records to LogFilter alone.
    sink->set_level(spdlog::level::trace);
    sink->set_formatter(std::make_unique<LogRecordFormatter>(styled_records));
    return {std::move(filter), std::move(sink), on_terminal};
}

// Until a program installs a sink, records go nowhere.
Logger& current() {
    // Built on first use, so even a call made while other static objects are being constructed
    // finds a logger.
    static Logger logger;
    return logger;
}

// The result affects only how a record looks, through LogRecordFormatter; filtering works on Level
// and has already happened.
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
    // The new logger is complete before the assignment, so if building it throws, the previous one
    // stays in use.
    current() = make_logger(LogFilter::parse(filter_spec, warnings, default_level),
                            std::make_shared<ProgramSink>(std::move(sink)),
                            colour_wanted(style_spec, sink_on_terminal), sink_on_terminal);
}

// The sink keeps a reference to the stream, so the stream must outlive the logger or at least last
// until another init replaces the sink.
void init(std::string_view filter_spec, std::string_view style_spec, std::ostream& records,
          bool records_on_terminal, std::ostream& warnings) {
    current() =
        make_logger(LogFilter::parse(filter_spec, warnings),
                    std::make_shared<spdlog::sinks::ostream_sink_st>(records),
                    colour_wanted(style_spec, records_on_terminal, "", ""), records_on_terminal);
}

void set_style(std::string_view style_spec) {
    Logger& logger = current();
    // A style requested before init is dropped, not remembered for later.
    if (!logger.sink)
        return;
    logger.sink->set_formatter(
        std::make_unique<LogRecordFormatter>(colour_wanted(style_spec, logger.on_terminal)));
}

void set_level(Level level) {
    // Replaces the whole filter, so thresholds that init read for single targets are gone
    // afterwards.
    current().filter = LogFilter::parse("", std::cerr, level);
}

bool enabled(std::string_view target, Level level) {
    const Logger& logger = current();
    // Without a sink this is false whatever the filter says, so a caller can use it to avoid
    // building a message that nobody would receive.
    return logger.sink && logger.filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    // Callers need not ask enabled first. Past this check a sink is known to exist, which the
    // dereferences below depend on.
    if (!enabled(target, level))
        return;
    try {
        // The target travels as the record's logger name, which is where LogRecordFormatter reads
        // it. The record only refers to the caller's text, which is enough because the sink
        // finishes with it during the call.
        current().sink->log(spdlog::details::log_msg(target, spdlog_level(level), message));
        // Flushing after each record keeps a stream sink from holding back the last lines if the
        // program ends abruptly.
        current().sink->flush();
    } catch (...) {
        // A record that cannot be written is lost; logging never fails the caller.
    }
}

} // namespace quellmar::platform::logging
