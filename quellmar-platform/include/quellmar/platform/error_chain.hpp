// SPDX-License-Identifier: MIT
#pragma once

// The failure value of every operation above the data layer: for a program that reports a failure,
// or renders it as the tools do.

#include <string>
#include <vector>

namespace quellmar::platform {

// The error value above the data layer: an outermost message followed by the messages of its
// causes, outermost first.
class ErrorChain {
public:
    // An error with this message and no cause.
    [[nodiscard]] static ErrorChain msg(std::string message);
    // An error made of existing links: the message, then its causes, outermost first. This is
    // how an error of a lower layer enters as a link of its own followed by its cause.
    [[nodiscard]] static ErrorChain from_links(std::string message,
                                               std::vector<std::string> causes);

    // The same error with `line` in front: `line` becomes the message, and the former message
    // and causes become the causes.
    [[nodiscard]] ErrorChain context(std::string line) const&;
    [[nodiscard]] ErrorChain context(std::string line) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    friend bool operator==(const ErrorChain&, const ErrorChain&) = default;

private:
    ErrorChain(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    std::string message_;
    std::vector<std::string> causes_;
};

// The text with which a failed run is reported: "Error: " and the message, then, when there
// are causes, an empty line, "Caused by:" and one entry per cause. A single cause is indented
// by four spaces; several are numbered from 0 in a five-character field followed by ": ".
// Later lines of a cause are indented to line up with its first; the text ends with a line
// feed.
std::string render_failure_report(const ErrorChain& error);

} // namespace quellmar::platform
