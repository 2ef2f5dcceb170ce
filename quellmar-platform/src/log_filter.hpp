// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/logging.hpp"

#include <iosfwd>
#include <string>
#include <string_view>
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

    bool enabled(std::string_view target, Level level) const;

private:
    struct TargetThreshold {
        std::string target;
        Threshold threshold;
    };

    void set_default(Threshold threshold) { default_threshold_ = threshold; }
    void set_target(std::string_view target, Threshold threshold);

    Threshold default_threshold_ = Threshold::Error;
    std::vector<TargetThreshold> targets_;
};

} // namespace quellmar::platform::logging
