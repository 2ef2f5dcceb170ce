// SPDX-License-Identifier: MIT
#include "qra/progress_line.hpp"

#include "common/status_line.hpp"
#include "qra/text.hpp"
#include "quellmar/platform/terminal_style.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <new>
#include <system_error>
#include <unistd.h>

namespace quellmar::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDefaultRedrawInterval = std::chrono::milliseconds(250);

// QRA_PROGRESS_INTERVAL, when it holds a whole number of milliseconds from 1 to 10000.
std::chrono::milliseconds redraw_interval() {
    const char* asked = std::getenv("QRA_PROGRESS_INTERVAL");
    if (asked == nullptr)
        return kDefaultRedrawInterval;
    char* end = nullptr;
    errno = 0;
    const long milliseconds = std::strtol(asked, &end, 10);
    if (errno != 0 || end == asked || *end != '\0' || milliseconds < 1 || milliseconds > 10000)
        return kDefaultRedrawInterval;
    return std::chrono::milliseconds(milliseconds);
}

// The fraction of the work done, from bytes when their total is known, else from units.
double fraction_done(const platform::ProgressSnapshot& state) {
    if (state.bytes_total > 0)
        return static_cast<double>(state.bytes_done) / static_cast<double>(state.bytes_total);
    if (state.units_total > 0)
        return static_cast<double>(state.units_done) / static_cast<double>(state.units_total);
    return 0;
}

} // namespace

std::string progress_text(const platform::ProgressSnapshot& state, ProgressWording wording,
                          double seconds) {
    std::string text = state.units_total > 0
                           ? fmt::format("{}/{} {}", grouped_digits(state.units_done),
                                         grouped_digits(state.units_total), wording.units)
                           : fmt::format("{} {}", grouped_digits(state.units_done), wording.units);
    const double elapsed = seconds > 0 ? seconds : 0;
    if (!wording.bytes.empty()) {
        const double rate = elapsed > 0 ? static_cast<double>(state.bytes_done) / elapsed : 0;
        text += fmt::format(", {} {}, {}/s", size_text(state.bytes_done, true), wording.bytes,
                            size_text(static_cast<std::uint64_t>(std::llround(rate)), true));
    } else {
        const double rate = elapsed > 0 ? static_cast<double>(state.units_done) / elapsed : 0;
        text +=
            fmt::format(", {} {}/s", grouped_digits(static_cast<std::uint64_t>(std::llround(rate))),
                        wording.units);
    }
    if (const double done = fraction_done(state); done > 0 && done < 1)
        text += fmt::format(", {:.0f} s left", elapsed * (1 - done) / done);
    return text;
}

bool progress_wanted(bool no_progress, bool unless_output_on_terminal) {
    // A dumb terminal cannot redraw a line in place.
    if (no_progress || ::isatty(STDERR_FILENO) != 1 || platform::dumb_terminal())
        return false;
    return !(unless_output_on_terminal && ::isatty(STDOUT_FILENO) == 1);
}

ProgressLine::ProgressLine(ProgressWording wording, bool shown)
    : wording_(wording), interval_(redraw_interval()), start_(Clock::now()) {
    if (!shown)
        return;
    try {
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    } catch (const std::system_error&) {
        // No thread, no progress line: the run itself is unaffected.
    } catch (const std::bad_alloc&) {
    }
}

void ProgressLine::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        // Returns early only when the line is finished.
        static_cast<void>(wake_.wait_for(lock, stop, interval_, [] { return false; }));
        if (stop.stop_requested())
            return;
        redraw();
    }
}

void ProgressLine::redraw() {
    try {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        status_line::show(progress_text(snapshot(counters_), wording_, seconds));
        drawn_ = true;
    } catch (const std::bad_alloc&) {
        // A line that cannot be formatted is skipped; the next redraw tries again.
    }
}

void ProgressLine::finish() {
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    thread_.join();
    // The final state, which the summary after it can be read against.
    if (drawn_)
        redraw();
    status_line::clear();
}

} // namespace quellmar::tools
