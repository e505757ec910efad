#include "platform/http/url.h"

#include <array>

#include "platform/base/chars.h"
#include "platform/http/escape.h"

namespace http {

namespace {

constexpr std::array<bool, 256> makeSet(std::string_view extra) {
  std::array<bool, 256> set{};
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Bytes below 0x80 that a host may hold as they are ("%" starts an escape); bytes from 0x80 up
// are allowed too.
constexpr auto kHostBytes = makeSet("-._~!$&'()*+,;=:[]<>\"");
// Bytes that user information may hold (RFC 3986 userinfo, plus "@" since the authority is divided
// at its last "@").
constexpr auto kUserInfoBytes = makeSet("-._:~!$&'()*+,;=%@");
// Bytes of a path as sent that let it stand in the log line unchanged.
constexpr auto kRawPathBytes = makeSet("-._~!$&'()*+,/:;=@[]%");

constexpr bool isHex(char c) { return base::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr unsigned char unhex(char c) {
  if (base::isDigit(c)) return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

constexpr bool isHostByte(unsigned char c) { return c >= 0x80 || kHostBytes[c]; }

enum class Part {
  kPath,      // escapes must be well formed; any byte may stand as it is
  kUserInfo,  // as the path (the allowed bytes are tested before)
  kHost,      // RFC 3986 3.2.2: "%" escapes only for bytes from 0x80 up, and "%25" (RFC 6874)
  kZone,      // the zone of a bracketed IPv6 host (RFC 6874): escapes of host bytes and the space
};

std::optional<std::string> unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::kHost || part == Part::kZone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      if (hostLike && !isHostByte(c)) return std::nullopt;
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
    if (part == Part::kHost && v < 0x80 && v != '%') return std::nullopt;
    if (part == Part::kZone && v != '%' && v != ' ' && !(v < 0x80 && kHostBytes[v])) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 3;
  }
  return out;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!base::isDigit(c)) return false;
  }
  return true;
}

// Host and port, percent-escapes decoded. "[fe80::1%25en0]:80" keeps its zone.
std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto literal = unescape(host.substr(0, zone), Part::kHost);
      auto zoneId = unescape(host.substr(zone, close - zone), Part::kZone);
      auto tail = unescape(host.substr(close), Part::kHost);
      if (!literal || !zoneId || !tail) return std::nullopt;
      return *literal + *zoneId + *tail;
    }
  }
  return unescape(host, Part::kHost);
}

// authority = [ userinfo "@" ] host [ ":" port ], divided at the last "@".
bool parseAuthority(std::string_view authority, Url& u) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;

  const std::string_view userInfo = authority.substr(0, at);
  for (char c : userInfo) {
    if (!kUserInfoBytes[static_cast<unsigned char>(c)]) return false;
  }
  const size_t colon = userInfo.find(':');
  auto name = unescape(userInfo.substr(0, colon), Part::kUserInfo);
  if (!name) return false;
  u.hasUser = true;
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userInfo.substr(colon + 1), Part::kUserInfo);
    if (!password) return false;
    u.hasPassword = true;
    u.password = std::move(*password);
  }
  return true;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". Sets `scheme` and `rest` when the target
// begins with one; leaves them alone when it does not; false for a ":" at the very start.
bool splitScheme(std::string_view target, std::string_view& scheme, std::string_view& rest) {
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (base::isAlpha(c)) continue;
    if (base::isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = target.substr(0, i);
      rest = target.substr(i + 1);
    }
    return true;
  }
  return true;
}

// Takes the query off `rest`: after its first "?", or the query mark when `rest` ends in its only "?".
void splitQuery(std::string_view& rest, Url& u) {
  const size_t mark = rest.find('?');
  if (mark == std::string_view::npos) return;
  if (mark == rest.size() - 1) {
    u.forceQuery = true;
  } else {
    u.rawQuery = rest.substr(mark + 1);
  }
  rest = rest.substr(0, mark);
}

// Divides "authority path" at the first "/" of `rest`; `rest` keeps the path.
bool takeAuthority(std::string_view& rest, Url& u) {
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return parseAuthority(authority, u);
}

bool setPath(std::string_view raw, Url& u) {
  auto path = percentDecode(raw);
  if (!path) return false;
  u.path = std::move(*path);
  if (escapePath(u.path) != raw) u.rawPath = raw;
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) { return unescape(s, Part::kPath); }

std::optional<Url> parseRequestTarget(std::string_view target, bool isConnect) {
  if (target.empty()) return std::nullopt;
  Url u;
  // CONNECT host:port is read as what follows "//" in an absolute target, without a scheme.
  if (isConnect && target.front() != '/') {
    std::string_view rest = target;
    splitQuery(rest, u);
    if (!takeAuthority(rest, u) || !setPath(rest, u)) return std::nullopt;
    return u;
  }
  if (target == "*") {
    u.path = "*";
    return u;
  }

  std::string_view scheme;
  std::string_view rest = target;
  if (!splitScheme(target, scheme, rest)) return std::nullopt;
  u.scheme = base::asciiLower(scheme);
  splitQuery(rest, u);
  if (!rest.starts_with('/')) {
    if (u.scheme.empty()) return std::nullopt;
    u.opaque = rest;  // a rootless path after the scheme (RFC 3986), kept as sent
    return u;
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (!takeAuthority(rest, u)) return std::nullopt;
  }
  if (!setPath(rest, u)) return std::nullopt;
  return u;
}

std::string escapedPath(const Url& u) {
  if (!u.rawPath.empty()) {
    bool inSet = true;
    for (char c : u.rawPath) inSet = inSet && kRawPathBytes[static_cast<unsigned char>(c)];
    if (inSet) {
      auto decoded = percentDecode(u.rawPath);
      if (decoded && *decoded == u.path) return u.rawPath;
    }
  }
  return escapePath(u.path);
}

std::string urlText(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if ((!u.scheme.empty() || !u.host.empty() || u.hasUser) && (!u.host.empty() || !u.path.empty() || u.hasUser)) {
      out += "//";
    }
    if (u.hasUser) {
      out += escapeUserName(u.username);
      out += '@';
    }
    out += escapeHost(u.host);
    out += escapedPath(u);
  }
  if (u.forceQuery || !u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
  return out;
}

}  // namespace http
