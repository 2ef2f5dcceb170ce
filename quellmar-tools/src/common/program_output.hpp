// SPDX-License-Identifier: MIT
#pragma once

#include "common/output_sink.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/io_error.hpp"

#include <string_view>

// How both programs end a run whose output went to standard output.
namespace quellmar::tools {

inline constexpr int kFailureStatus = 1;

// Writes a failure report on standard error, once, whatever happens to the write; returns the
// failure status.
int report_run_failure(const platform::ErrorChain& error);

// Nobody reads the output any more: ends quietly, by the signal a Unix filter ends by.
[[noreturn]] void end_like_a_filter_on_a_closed_pipe();

// Ends a run whose output went to `out`: a failed write is a failure, reported like any
// other, except on a closed pipe; otherwise the run ends with `status`.
int finish_output(OutputSink& out, int status);

// For an OutputSink whose program stops at its first failed write, as finish_output would
// end it, instead of working on for output that nobody gets.
[[noreturn]] void stop_on_failed_output(const platform::IoError& error);

// Writes `text`, help or version, to standard output and ends as finish_output does.
int print_answer(std::string_view text, int status);

} // namespace quellmar::tools
