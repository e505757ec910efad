// The request as the server layer hands it to handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/header_fields.h"

namespace http {

// The request target divided into its parts. `path` is decoded; `rawPath` holds the path as sent
// only when it differs from the escaping of `path`; `rawQuery` is never decoded.
struct Url {
  std::string scheme;  // lower-cased; empty unless the target is absolute
  std::string opaque;
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;  // decoded host and port of the authority
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  bool forceQuery = false;  // the target ends in its only '?'
};

enum class BodyKind {
  kNone,
  kLength,        // exactly contentLength bytes follow the head
  kChunked,       // chunked transfer coding
  kUndetermined,  // the HTTP/2 preface: nothing is read
};

struct Request {
  std::string method;  // as sent; a token
  std::string target;  // as sent
  std::string proto;   // the version text as sent
  int major = 1;
  int minor = 1;
  Url url;
  std::string host;  // the target's host, else the first "Host" value
  HeaderFields header;  // without Host, Transfer-Encoding and Trailer
  BodyKind body = BodyKind::kNone;
  int64_t contentLength = 0;  // for BodyKind::kLength
  std::vector<std::string> trailers;  // names announced by "Trailer"
  bool closeWish = false;
  bool wantsClose = false;
  bool wantsKeepAlive = false;
  bool http2Preface = false;
  std::string remoteAddr;  // peer address text, for the handler failure line

  // Version 1.1 or later.
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  bool declaresBody() const { return body == BodyKind::kChunked || (body == BodyKind::kLength && contentLength > 0); }
};

}  // namespace http
