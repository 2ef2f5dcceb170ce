// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::tools {

// The fixture of end-to-end tests that run the real qra on content built in a folder of their
// own, with arguments in which "{dir}" stands for that folder.
class QraInFolder : public testing::Test {
protected:
    // No logging variables, the sanitizers' settings kept, and a time limit that turns a hang
    // into a failure.
    static test_support::ProcessOptions options() {
        test_support::ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        options.time_limit_seconds = 120;
        return options;
    }

    std::string in_dir(std::string text) const {
        return test_support::with_placeholders(std::move(text), {{"{dir}", dir_.path().string()}});
    }

    test_support::ProcessResult qra(std::vector<std::string> args,
                                    test_support::ProcessOptions run_options = options()) const {
        for (auto& arg : args)
            arg = in_dir(arg);
        return test_support::run_process(QRA_PATH, args, run_options);
    }

    // Runs qra and expects it to succeed.
    void qra_ok(std::vector<std::string> args) const {
        const test_support::ProcessResult result = qra(std::move(args));
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }

    std::filesystem::path at(std::string_view relative) const { return dir_.path() / relative; }

    test_support::TempDir dir_;
};

} // namespace quellmar::tools
