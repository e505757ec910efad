// The process-wide router: answers the target "*" and unclean paths itself, and hands every other
// request to the handler registered under the longest matching pattern.
//
// The route table is filled before serving starts and only read afterwards, so routing takes no
// lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace router {

// Adds a route to the process-wide table. A pattern ending in "/" matches every path that begins
// with it; any other pattern only itself. An empty pattern, a missing handler or a pattern
// registered twice is a programming error that ends the process. Routes are added before serving
// starts: the table is read without locks.
void handle(std::string pattern, http::HandlerPtr handler);

// The router over the process-wide table.
const http::Handler& defaultRouter();

// The canonical form of a decoded request path: rooted, no "." or ".." elements, no doubled "/",
// and a trailing "/" kept.
std::string cleanRequestPath(std::string_view path);
// Whether cleanRequestPath(path) gives `path` back, found without building it.
bool isCleanRequestPath(std::string_view path);

// The redirect target for a request whose path cleans to `clean`: the clean path escaped afresh,
// after the scheme and host of an absolute target, followed by the target's query as received.
std::string redirectTarget(const http::Request& r, std::string_view clean);

}  // namespace router
