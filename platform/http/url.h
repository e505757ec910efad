// The request target divided into a URL and the URL's textual form for the request
// log line.
//
// The division follows the server layer's reading of a target:
//
//   origin form     "/" path ["?" query]
//   asterisk        "*"                         (path "*")
//   absolute form   scheme ":" rest ["?" query]  where rest is "//" authority path, "/" path, or opaque text
//   CONNECT         authority path ["?" query]   (any target not beginning with "/", method exactly "CONNECT")
//
// A "#" has no special meaning: it belongs to the path or the query like any other byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace http {

// Divides a request target as the server layer reads it; isConnect is true when the method is
// exactly "CONNECT". The target "*" alone gives path "*" (for CONNECT it is read as an authority
// and gives host "*"). Returns nullopt where the target cannot be divided: an empty target, neither
// "/" nor a scheme at the start, a bad percent escape in the path, the host or the user information,
// or a byte not allowed in the host or the user information. As the server layer also does, the
// host refuses "%XX" escapes of bytes below 0x80 other than "%25", and a host in brackets needs its
// "]" and may be followed only by ":" and digits.
[[nodiscard]] std::optional<Url> parseRequestTarget(std::string_view target, bool isConnect);
// The same division into `out`, which must be a default Url, without moving the result; false
// where the target cannot be divided (`out` then holds what was divided before).
[[nodiscard]] bool parseRequestTarget(std::string_view target, bool isConnect, Url& out);

// The textual form used in the request log line: [scheme ":"] then the opaque text, or ["//"]
// [user name "@"] host, path in its log form; then ["?" query]. The password is never written.
[[nodiscard]] std::string urlText(const Url& u);
// urlText appended to `out`.
void appendUrlText(std::string& out, const Url& u);

// The path in its log form: the raw path when it is not empty, holds only bytes of the raw-path set
// (letters, digits, "-._~!$&'()*+,/:;=@[]%") and decodes to the path; otherwise escapePath(path).
[[nodiscard]] std::string escapedPath(const Url& u);

// Replaces every "%" followed by two hexadecimal digits (either case) by that byte; "+" stays "+".
// Returns nullopt when a "%" is not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s);

}  // namespace http
