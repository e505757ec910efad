// The HTTP server: the accept loop on the calling thread, and one event loop per core that
// serves the accepted connections.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace http {

// Listens on `address` (":9000") and serves until listening or accepting fails; returns the
// failure's text. Without a handler the process-wide router answers every request.
std::string listenAndServe(std::string_view address, HandlerPtr handler = nullptr);

}  // namespace http
