// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the repository reads paths: by their bytes.
namespace quellmar::content::path_rules {

// The final component's text after its last '.', when the component holds a '.' other than
// at its first position: x.tar.qra -> "qra", x. -> "", .qra -> none, a/.. -> none.
std::optional<std::string_view> extension(std::string_view path);

// `path` with its extension replaced by `extension`, or with '.' and `extension` appended
// when it has none (content/portal -> content/portal.qra, .qra -> .qra.qra). A path without a
// final name is returned unchanged.
std::string with_extension(std::string_view path, std::string_view extension);

} // namespace quellmar::content::path_rules
