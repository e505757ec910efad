// The request as the server layer hands it to handlers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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

  bool operator==(const Url&) const = default;
  // Back to an empty URL; the strings keep their memory.
  void clear() {
    for (std::string* s : {&scheme, &opaque, &username, &password, &host, &path, &rawPath, &rawQuery}) s->clear();
    hasUser = hasPassword = forceQuery = false;
  }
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

  bool operator==(const Request&) const = default;
  // Back to a default request; its strings and lists keep their memory, so that a request parsed
  // into it costs no allocation where the one before it was as large. Every member is reset here.
  void clear() {
    for (std::string* s : {&method, &target, &proto, &host, &remoteAddr}) s->clear();
    major = minor = 1;
    url.clear();
    header.clear();
    body = BodyKind::kNone;
    contentLength = 0;
    trailers.clear();
    closeWish = wantsClose = wantsKeepAlive = http2Preface = false;
  }

  // Version 1.1 or later.
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  // Compared as views, which look at the lengths first: std::string's == against a literal always
  // calls memcmp, and the method and target are compared several times per request.
  bool methodIs(std::string_view m) const { return std::string_view(method) == m; }
  bool targetIs(std::string_view t) const { return std::string_view(target) == t; }
  bool declaresBody() const { return body == BodyKind::kChunked || (body == BodyKind::kLength && contentLength > 0); }
};

}  // namespace http
