// SPDX-License-Identifier: MIT
#include "quellmar/platform/error_chain.hpp"

#include "indent_lines.hpp"

#include <fmt/format.h>
#include <utility>

namespace quellmar::platform {

namespace {

// Keeps an error as one outermost message plus its causes, ordered from the nearest to the
// deepest, and renders both as a multi-line report. Adding context moves the old message to the
// front of the causes, so the newest line leads. The report numbers the causes when there are
// several and merely indents a single one.
constexpr std::string_view kSingleCauseIndent = "    ";
// Seven columns, the width of "{:>5}: ", so that later lines of a cause line up with its first.
constexpr std::string_view kNumberedCauseIndent = "       ";

} // namespace

ErrorChain ErrorChain::msg(std::string message) {
    return {std::move(message), {}};
}

ErrorChain ErrorChain::from_links(std::string message, std::vector<std::string> causes) {
    return {std::move(message), std::move(causes)};
}

ErrorChain ErrorChain::context(std::string line) const& {
    return ErrorChain(*this).context(std::move(line));
}

ErrorChain ErrorChain::context(std::string line) && {
    // Message "a" given context "b" becomes message "b" with "a" as the first cause.
    causes_.insert(causes_.begin(), std::exchange(message_, std::move(line)));
    return std::move(*this);
}

std::string render_failure_report(const ErrorChain& error) {
    std::string report = "Error: ";
    append_with_later_lines_indented(report, error.message(), "");
    const std::vector<std::string>& causes = error.causes();
    if (!causes.empty()) {
        report += "\n\nCaused by:";
        const bool numbered = causes.size() > 1;
        for (std::size_t index = 0; index < causes.size(); ++index) {
            report += '\n';
            if (numbered) {
                report += fmt::format("{:>5}: ", index);
                append_with_later_lines_indented(report, causes[index], kNumberedCauseIndent);
            } else {
                report += kSingleCauseIndent;
                append_with_later_lines_indented(report, causes[index], kSingleCauseIndent);
            }
        }
    }
    report += '\n';
    return report;
}

} // namespace quellmar::platform
