// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/progress.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quellmar::tools {

// How a run's counters read on its progress line.
struct ProgressWording {
    std::string_view units; // "archives", "entries"
    // What the bytes counted are ("read", "written"); empty when bytes are not counted.
    std::string_view bytes = {};
};

// The merged listing's line: index entries merged, of all those of the spans listed.
inline constexpr ProgressWording kListingProgress{.units = "entries"};

// A line on standard error that shows how far a long run has got: what is done of the total,
// the rate and the time left. A thread of its own redraws it about four times a second
// (QRA_PROGRESS_INTERVAL sets the milliseconds between redraws) from
// the counters that the work updates, so that it moves at a steady pace whatever the work is
// doing and however many threads do it; the work itself pays only for its counter updates.
// When the run ends, the line shows its final state and is cleared. Output and log records
// written to the same terminal step around it (status_line).
class ProgressLine {
public:
    // Shows nothing when `shown` is false or no thread can be started.
    ProgressLine(ProgressWording wording, bool shown);
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // What the work counts into; none when the line is not shown, so that nothing is counted
    // for nobody.
    [[nodiscard]] platform::ProgressCounters* counters() {
        return thread_.joinable() ? &counters_ : nullptr;
    }

    // Ends the line now: its final state once (when it has been drawn at all), then cleared.
    void finish();

private:
    void redraw();
    void run(const std::stop_token& stop);

    platform::ProgressCounters counters_;
    ProgressWording wording_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

// Whether a verb shows its progress: only when standard error is a terminal that is not
// TERM=dumb and neither --no-progress nor --quiet was given; `unless_output_on_terminal` for a
// listing, whose rows on a terminal are a progress of their own.
[[nodiscard]] bool progress_wanted(bool no_progress, bool unless_output_on_terminal = false);

// The text of the line for this state, `seconds` into the run.
[[nodiscard]] std::string progress_text(const platform::ProgressSnapshot& state,
                                        ProgressWording wording, double seconds);

} // namespace quellmar::tools
