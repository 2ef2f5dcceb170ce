// SPDX-License-Identifier: MIT
#include "read/path_table.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

// Every path comes back as it was given, whatever folders it shares with others and in
// whatever order the folders come.
TEST(PathTable, GivesBackEveryPathAsItWasKept) {
    const std::vector<std::string> paths = {"/tree/eor/cell/0D000001",
                                            "/tree/eor/cell/0D000002",
                                            "/tree/eor/portal/0E000007",
                                            "/tree/eor/cell/0D000003",
                                            "relative",
                                            "folder/",
                                            "/",
                                            "",
                                            "/tree/eor/cell/0D000001",
                                            "a//b/../c",
                                            "/tree/eor/portal/x"};
    PathTable table;
    std::vector<std::uint32_t> numbers;
    for (const std::string& path : paths)
        numbers.push_back(table.add(path));
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(table[numbers[i]].native(), paths[i]) << i;
}

} // namespace
} // namespace quellmar::dat
