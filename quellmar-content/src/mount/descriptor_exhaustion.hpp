// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cstddef>
#include <string_view>

namespace quellmar::content {

// The failure of a directory mount that ran out of file descriptors (`error` is EMFILE or
// ENFILE). Every mounted archive stays open, so skipping the archives that no longer fit
// would quietly serve content from whichever copies happened to open first; the report
// says how many archives `dir` holds, what the limit is and how to raise it. `elsewhere`:
// the archives that the run keeps open besides those of `dir`, which the advice counts too.
[[nodiscard]] platform::ErrorChain descriptor_exhaustion_error(std::string_view dir,
                                                               std::size_t archives,
                                                               const platform::IoError& error,
                                                               std::size_t elsewhere = 0);

} // namespace quellmar::content
