// Percent-escaping of URL parts, with upper-case hexadecimal digits. Letters, digits and "-._~"
// are never escaped; each function names the further bytes that stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Also keeps "$&+,/:;=@". Used for request log lines, redirect targets and listing links.
std::string escapePath(std::string_view path);
// Also keeps "!$&'()*+,;=:[]<>\"".
std::string escapeHost(std::string_view host);
// Also keeps "$&+,;=".
std::string escapeUserName(std::string_view name);

// The same escapings appended to `out`, for texts built from several parts.
void appendEscapedPath(std::string& out, std::string_view path);
void appendEscapedHost(std::string& out, std::string_view host);
void appendEscapedUserName(std::string& out, std::string_view name);

// Whether escapePath(path) gives `escaped`, found without building it.
bool isEscapedPath(std::string_view escaped, std::string_view path);

// Appends "%XX" for byte c, with upper-case digits.
void appendPercentByte(std::string& out, unsigned char c);

}  // namespace http
