// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/test_support/process_runner.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::test_support {

// One run of a tool in an end-to-end table of cases: its arguments and exactly what it prints
// and returns. "{dir}" in any of the texts stands for the fixture's directory.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status = 0;
};

// Expects `result` to be exactly what the case says: standard output, standard error and
// status, the texts' placeholders filled in by `in_dir`. The TEST_P of a table is
//   TEST_P(QraRuns, PrintsExactlyThis) { expect_run(qra(GetParam().args), GetParam(), in_dir); }
template <typename InDir>
void expect_run(const ProcessResult& result, const RunCase& expected, InDir&& in_dir) {
    EXPECT_EQ(result.out, in_dir(expected.out));
    EXPECT_EQ(result.err, in_dir(expected.err));
    EXPECT_EQ(result.exit_status, expected.status);
}

} // namespace quellmar::test_support
