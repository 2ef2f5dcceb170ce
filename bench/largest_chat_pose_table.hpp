// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <vector>

namespace quellmar::bench {

// The stored bytes of a chat pose table of the largest size its counts allow: 65,535 tokens
// and 65,535 poses, texts of 3 to 80 bytes, about 1% of them non-ASCII or behind a
// byte-order mark. Built once, on first use.
const std::vector<std::uint8_t>& largest_chat_pose_table();

} // namespace quellmar::bench
