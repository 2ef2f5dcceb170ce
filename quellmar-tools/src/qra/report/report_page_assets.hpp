// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace quellmar::tools {

// The parts of qra report's page, embedded at build time: page.css, page.html (the body),
// d3-hierarchy's layout, page.js, and the Content-Security-Policy that lets exactly those
// scripts and that style run and nothing be fetched.
struct ReportPageAssets {
    std::string style;
    std::string body;
    std::string layout_script;
    std::string page_script;
    std::string content_security_policy;
};

[[nodiscard]] const ReportPageAssets& report_page_assets();

} // namespace quellmar::tools
