// SPDX-License-Identifier: MIT
#pragma once

// Want of memory as a reported failure: for a program that wraps its own operations the way the
// libraries wrap theirs.

#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/io_error.hpp"

#include <new>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace quellmar::platform {

// Runs `operation`, which returns a tl::expected, and turns an allocation failure anywhere
// inside it into the error that `on_failure()` makes: a library reports running out of
// memory as a failure like any other, instead of letting std::bad_alloc end the program.
//   return out_of_memory_as_error([&] { return build(); },
//                                 [] { return DatError(IoError::out_of_memory()); });
template <typename Operation, typename OnFailure>
[[nodiscard]] std::invoke_result_t<Operation> out_of_memory_as_error(Operation&& operation,
                                                                     OnFailure&& on_failure) {
    try {
        return std::forward<Operation>(operation)();
    } catch (const std::bad_alloc&) {
        return tl::unexpected(std::forward<OnFailure>(on_failure)());
    }
}

// `operation` failed for want of memory: the operation, caused by
// "Cannot allocate memory (os error 12)".
[[nodiscard]] inline ErrorChain out_of_memory_error(std::string operation) {
    return ErrorChain::from_links(std::move(operation), {IoError::out_of_memory().text()});
}

// Runs `operation`, a public operation that returns tl::expected<T, ErrorChain>, and reports
// running out of memory anywhere inside it as out_of_memory_error(text): each operation states
// only its text, a string or, where the text must be made, a function that makes it only then.
//   return reporting_out_of_memory("failed to list the content", [&] { return list(); });
template <typename Text, typename Operation>
[[nodiscard]] std::invoke_result_t<Operation> reporting_out_of_memory(Text&& text,
                                                                      Operation&& operation) {
    return out_of_memory_as_error(std::forward<Operation>(operation), [&] {
        if constexpr (std::is_invocable_v<Text>)
            return out_of_memory_error(std::string(text()));
        else
            return out_of_memory_error(std::string(text));
    });
}

// The failure report of a program that ran out of memory outside any operation that could say
// more, kept as a constant so that reporting it needs no memory.
inline constexpr std::string_view kOutOfMemoryReport =
    "Error: out of memory\n\nCaused by:\n    Cannot allocate memory (os error 12)\n";

} // namespace quellmar::platform
