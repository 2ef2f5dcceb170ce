// SPDX-License-Identifier: MIT
#include "qra/report/report_page.hpp"

#include "qra/report/report_page_assets.hpp"

namespace quellmar::tools {
namespace {

// Covering both quote characters as well as the markup ones lets the result stand inside a quoted
// attribute or as element text. Each input character is mapped once, so the ampersand that a
// replacement brings in is not escaped again.
void append_html_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::string report_page_html(std::string_view title, std::string_view data_json) {
    const ReportPageAssets& assets = report_page_assets();
    std::string page;
    // The 1024 is room for the fixed markup, the title and the policy; if they need more, the
    // string just grows.
    page.reserve(data_json.size() + assets.layout_script.size() + assets.page_script.size() +
                 assets.style.size() + assets.body.size() + 1024);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    // The policy precedes the style and the scripts because a policy in a meta element does not
    // govern what comes before it.
    append_html_text(page, assets.content_security_policy);
    page += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>";
    append_html_text(page, title);
    page += "</title>\n<style>";
    // Added as it is: browsers do not decode character references inside style and script
    // elements, so escaping would change the text.
    page += assets.style;
    page += "</style>\n</head>\n<body>\n";
    page += assets.body;
    page += "<script type=\"application/json\" id=\"report-data\">";
    // The data element comes ahead of both scripts, so it is already in the document when they
    // run.
    page += data_json;
    page += "</script>\n<script>";
    page += assets.layout_script;
    page += "</script>\n<script>";
    page += assets.page_script;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

} // namespace quellmar::tools
