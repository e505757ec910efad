// Status codes and their reason phrases.
#pragma once

#include <string_view>

namespace http {

// The reason phrase of every status this server sends; empty for any other code.
std::string_view reasonPhrase(int code);

// Statuses whose answers never carry a body: 1xx, 204 and 304.
constexpr bool bodyAllowedForStatus(int code) { return !((code >= 100 && code <= 199) || code == 204 || code == 304); }

}  // namespace http
