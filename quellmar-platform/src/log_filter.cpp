// SPDX-License-Identifier: MIT
#include "log_filter.hpp"

#include "ascii_case.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>
#include <ostream>
#include <utility>

namespace quellmar::platform::logging {

namespace {

// Turns a comma-separated specification into a default threshold and a list of thresholds per
// target, then decides which records pass. Parsing trims each directive and either changes the
// default or sets one target's entry, so a later directive overrides an earlier one for the same
// target. A query takes the longest entry that covers the record's target, or else the default,
// and compares the level with it on the Threshold scale.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlank) + 1 - first);
}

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

// No level maps to Off, which is why a threshold of Off blocks every record.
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

// Matches whole segments: "net" covers "net" and "net::tcp" but not "network", whose rest "work"
// does not start with the separator.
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
    filter.set_default(threshold_of(default_level));
    std::size_t start = 0;
    while (start <= spec.size()) {
        // After the last comma find gives npos, which min cuts to the length; start then becomes
        // length + 1 and ends the loop.
        const std::size_t comma = std::min(spec.find(',', start), spec.size());
        const std::string_view directive = trim(spec.substr(start, comma - start));
        start = comma + 1;
        if (directive.empty())
            continue;

        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            // A bare word that names no level is a target.
            if (const auto threshold = parse_threshold(directive)) {
                filter.set_default(*threshold);
            } else {
                filter.set_target(directive, Threshold::Trace);
            }
            continue;
        }

        const std::string_view target = trim(directive.substr(0, equals));
        const std::string_view level_word = trim(directive.substr(equals + 1));
        // An empty level word, as in "net=", names no threshold either, so that directive is
        // reported and skipped.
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
        if (covers(entry.target, target) &&
            (most_specific == nullptr || entry.target.size() > most_specific->target.size())) {
            most_specific = &entry;
        }
    }
    const Threshold threshold =
        most_specific != nullptr ? most_specific->threshold : default_threshold_;
    // The comparison relies on the enumerators running from Off to the most verbose: against Debug
    // (4), Info (3) passes and Trace (5) does not.
    return threshold_of(level) <= threshold;
}

void LogFilter::set_target(std::string_view target, Threshold threshold) {
    // Keeping one entry per target means that two entries of equal length can never cover the same
    // record.
    const auto same = std::ranges::find(targets_, target, &TargetThreshold::target);
    if (same != targets_.end()) {
        same->threshold = threshold;
    } else {
        targets_.push_back({std::string(target), threshold});
    }
}

} // namespace quellmar::platform::logging
