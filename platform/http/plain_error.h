// The plain error answer: a short text body, never sniffed.
#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace http {

// Sets "Content-Type" and "X-Content-Type-Options" (every other field stays), sends `status` and
// the body `text` followed by one newline.
void writeError(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
