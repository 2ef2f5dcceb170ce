// SPDX-License-Identifier: MIT
#include "mount/descriptor_exhaustion.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_limits.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace quellmar::content {
namespace {

using platform::ErrorChain;
using platform::IoError;

// One row of the table: the arguments for descriptor_exhaustion_error and the complete error
// expected back. Rows are initialized by position, so the order of the fields matters; `elsewhere`
// stands last with a default so that rows without other open archives can omit it.
struct ExhaustionCase {
    const char* name;
    std::size_t archives;
    // An errno value, which picks the advice: EMFILE rows expect a 'ulimit -n' suggestion, the
    // ENFILE row expects advice about the whole system instead.
    int code;
    ErrorChain report; // with the open-file limit of the test at 200
    std::size_t elsewhere = 0;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ExhaustionCase. Failure messages then show the row's name rather than a dump of the struct.
void PrintTo(const ExhaustionCase& c, std::ostream* out) {
    *out << c.name;
}

class DescriptorExhaustion : public testing::TestWithParam<ExhaustionCase> {};

TEST_P(DescriptorExhaustion, SaysHowManyArchivesTheLimitAndHowToRaiseIt) {
    // The reports quote the limit, so it is pinned to 200 instead of depending on the machine. The
    // object must stay alive across the call below. No descriptors are really used up: the error
    // is made from the errno value.
    const test_support::ScopedOpenFileLimit limit(200);
    EXPECT_EQ(descriptor_exhaustion_error("content", GetParam().archives,
                                          IoError::from_errno(GetParam().code),
                                          GetParam().elsewhere),
              GetParam().report);
}

// In the EMFILE rows the suggested limit is the larger of the current limit and all archives
// counted, plus 64: 1000 + 64 = 1064; 200 + 64 = 264, as 1 archive is below the limit; 150 + 120 +
// 64 = 334. The wording is compared exactly, including the singular "1 QRA archive".
INSTANTIATE_TEST_SUITE_P(
    Reasons, DescriptorExhaustion,
    testing::Values(
        ExhaustionCase{"process_limit_below_the_archive_count", 1000, EMFILE,
                       ErrorChain::from_links(
                           "Could not keep the 1000 QRA archives under content open at once: the "
                           "open-file limit of this process is 200. Raise it above the number of "
                           "archives, for example with 'ulimit -n 1064', and run again.",
                           {"Too many open files (os error 24)"})},
        // Other descriptors of the process used up the rest: the suggestion still raises it.
        ExhaustionCase{"process_limit_above_the_archive_count", 1, EMFILE,
                       ErrorChain::from_links(
                           "Could not keep the 1 QRA archive under content open at once: the "
                           "open-file limit of this process is 200. Raise it above the number of "
                           "archives, for example with 'ulimit -n 264', and run again.",
                           {"Too many open files (os error 24)"})},
        // Another path's archives stay open too (a comparison): the advice counts them all.
        ExhaustionCase{"other_paths_open_too", 150, EMFILE,
                       ErrorChain::from_links(
                           "Could not keep the 150 QRA archives under content open at once with "
                           "the 120 QRA archives that the run keeps open besides them: the "
                           "open-file limit of this process is 200. Raise it above the number of "
                           "archives, for example with 'ulimit -n 334', and run again.",
                           {"Too many open files (os error 24)"}),
                       120},
        ExhaustionCase{"system_out_of_descriptors", 1000, ENFILE,
                       ErrorChain::from_links(
                           "Could not keep the 1000 QRA archives under content open at once: the "
                           "system has no file descriptor left (the open-file limit of this "
                           "process is 200). Close other programs or raise the system's limit "
                           "(sysctl fs.file-max) and run again.",
                           {"Too many open files in system (os error 23)"})}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content
