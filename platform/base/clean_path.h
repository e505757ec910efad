// Lexical cleaning of "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path equal to `path` by purely lexical rules: runs of "/" become one, "." elements
// go, each ".." goes with the element before it, ".." at the start of a rooted path goes, and a
// trailing "/" goes unless the result is "/". The empty path gives ".". A path that begins with
// "/" can never climb above "/".
std::string cleanPath(std::string_view path);

// Whether `path` is already in that form, cleanPath(path) == path, found without building it.
bool isClean(std::string_view path);

}  // namespace base
