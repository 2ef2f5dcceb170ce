// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace quellmar::tools {

// The whole page of qra report: one self-contained HTML file titled `title` whose scripts draw
// `data_json`, the report's JSON object, embedded in a script element of type
// application/json. `data_json` must have `<`, `>` and `&` escaped, as report_json writes it,
// so that nothing in it can end that element.
[[nodiscard]] std::string report_page_html(std::string_view title, std::string_view data_json);

} // namespace quellmar::tools
