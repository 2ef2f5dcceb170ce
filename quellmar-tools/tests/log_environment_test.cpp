// SPDX-License-Identifier: MIT
// A program's logger configured from its own environment variables: both are read, each
// malformed directive is warned about on standard error, and the records go there too.
#include "common/log_environment.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <string>

namespace quellmar::tools {
namespace {

using platform::logging::Level;

TEST(LogEnvironment, ReadsBothVariablesAndWarnsOnStandardError) {
    ::setenv("POSECAT_LOG", "quellmar_content=loud, info", 1);
    ::setenv("POSECAT_LOG_STYLE", "never", 1);
    testing::internal::CaptureStderr();
    init_logging_from_env(
        {.filter_variable = "POSECAT_LOG", .style_variable = "POSECAT_LOG_STYLE"});
    platform::logging::write("quellmar_content::repository", Level::Info, "mounted");
    const std::string captured = testing::internal::GetCapturedStderr();
    ::unsetenv("POSECAT_LOG");
    ::unsetenv("POSECAT_LOG_STYLE");
    platform::logging::init("", "never", std::cerr, false, std::cerr);

    const std::string warning =
        "warning: invalid logging spec 'quellmar_content=loud', ignoring it\n";
    ASSERT_TRUE(captured.starts_with(warning)) << captured;
    const std::regex record(
        R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z INFO  quellmar_content::repository\] mounted\n$)");
    EXPECT_TRUE(std::regex_match(captured.substr(warning.size()), record)) << captured;
}

// Records below the program's default level are not written; those at it are.
TEST(LogEnvironment, TheDefaultLevelHoldsWithoutADirective) {
    ::unsetenv("QRA_LOG");
    testing::internal::CaptureStderr();
    init_logging_from_env({.filter_variable = "QRA_LOG",
                           .style_variable = "QRA_LOG_STYLE",
                           .default_level = Level::Warn});
    platform::logging::write("quellmar_content::repository", Level::Info, "not written");
    platform::logging::write("quellmar_content::repository", Level::Warn, "written");
    const std::string captured = testing::internal::GetCapturedStderr();
    platform::logging::init("", "never", std::cerr, false, std::cerr);

    EXPECT_EQ(captured.find("not written"), std::string::npos) << captured;
    EXPECT_NE(captured.find("WARN  quellmar_content::repository] written\n"), std::string::npos)
        << captured;
}

} // namespace
} // namespace quellmar::tools
