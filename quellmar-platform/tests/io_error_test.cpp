// SPDX-License-Identifier: MIT
#include "quellmar/platform/io_error.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace quellmar::platform {
namespace {

// Checks the text and the descriptor-exhaustion flag of IoError values, both those built from an
// errno value and those built by named constructors. A row of the table passes through one
// parameterised body, which compares text() and is_out_of_file_descriptors() with the row's
// expectations. The expected texts carry Linux errno numbers, such as 24 for EMFILE, so they hold
// for that platform.
struct IoErrorCase {
    const char* name;
    IoError error;
    std::string text;
    bool out_of_file_descriptors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const IoErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class IoErrorKinds : public testing::TestWithParam<IoErrorCase> {};

TEST_P(IoErrorKinds, TextAndDescriptorExhaustion) {
    EXPECT_EQ(GetParam().error.text(), GetParam().text);
    EXPECT_EQ(GetParam().error.is_out_of_file_descriptors(), GetParam().out_of_file_descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IoErrorKinds,
    testing::Values(
        IoErrorCase{"process_out_of_descriptors", IoError::from_errno(EMFILE),
                    "Too many open files (os error 24)", true},
        IoErrorCase{"system_out_of_descriptors", IoError::from_errno(ENFILE),
                    "Too many open files in system (os error 23)", true},
        IoErrorCase{"missing_file", IoError::from_errno(ENOENT),
                    "No such file or directory (os error 2)", false},
        IoErrorCase{"not_a_regular_file", IoError::not_regular_file(), "not a regular file", false},
        IoErrorCase{"early_end", IoError::unexpected_eof(), "failed to fill whole buffer", false}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform
