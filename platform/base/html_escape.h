// Escaping of text for HTML element content and quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Replaces "&", "<", ">", '"' and "'" with "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;", in one
// pass (a replacement is never replaced again). Every other byte, non-ASCII ones included, stays.
std::string htmlEscape(std::string_view s);

}  // namespace base
