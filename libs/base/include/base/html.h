// Text made safe to place in HTML, in element content and in quoted
// attribute values alike: & < > " ' become character references (the forms
// Jinja's escape filter writes).
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string html_escape(std::string_view s);

}  // namespace base
