// The document the web view loads and its script.
#pragma once

#include <string>
#include <string_view>

namespace ui::page {

inline constexpr const char* kScriptPath = "/__ui/page.js";

// The content security policy of the page.
std::string csp();
// The HTML document: the policy, the background colour (a CSS colour, may be
// empty), the script, an empty body.
std::string document(std::string_view title, std::string_view background = {});
std::string_view script();

}  // namespace ui::page
