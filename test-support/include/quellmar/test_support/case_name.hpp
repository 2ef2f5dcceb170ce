// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>
#include <string>

namespace quellmar::test_support {

// Names each case of a parameterised test after the `name` field of its parameter.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& case_info) const {
        return std::string(case_info.param.name);
    }
};

} // namespace quellmar::test_support
