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

// Decodes `s` into `out` (replacing what it held); false when `s` is not a valid `part`.
bool unescape(std::string_view s, Part part, std::string& out) {
  if (part == Part::kHost || part == Part::kZone) {
    for (char c : s) {
      if (c != '%' && !isHostByte(static_cast<unsigned char>(c))) return false;
    }
  }
  out.clear();
  out.reserve(s.size());
  // The bytes between escapes go in as runs.
  size_t run = 0;
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', run)) {
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
    if (part == Part::kHost && v < 0x80 && v != '%') return false;
    if (part == Part::kZone && v != '%' && v != ' ' && !(v < 0x80 && kHostBytes[v])) return false;
    out.append(s.substr(run, i - run));
    out.push_back(static_cast<char>(v));
    run = i + 3;
  }
  out.append(s.substr(run));
  return true;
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

// Host and port into `out`, percent-escapes decoded. "[fe80::1%25en0]:80" keeps its zone.
bool parseHost(std::string_view host, std::string& out) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string zoneId, tail;
      if (!unescape(host.substr(0, zone), Part::kHost, out) ||
          !unescape(host.substr(zone, close - zone), Part::kZone, zoneId) ||
          !unescape(host.substr(close), Part::kHost, tail)) {
        return false;
      }
      out += zoneId;
      out += tail;
      return true;
    }
  }
  return unescape(host, Part::kHost, out);
}

// authority = [ userinfo "@" ] host [ ":" port ], divided at the last "@".
bool parseAuthority(std::string_view authority, Url& u) {
  const size_t at = authority.rfind('@');
  if (!parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), u.host)) return false;
  if (at == std::string_view::npos) return true;

  const std::string_view userInfo = authority.substr(0, at);
  for (char c : userInfo) {
    if (!kUserInfoBytes[static_cast<unsigned char>(c)]) return false;
  }
  const size_t colon = userInfo.find(':');
  if (!unescape(userInfo.substr(0, colon), Part::kUserInfo, u.username)) return false;
  u.hasUser = true;
  if (colon != std::string_view::npos) {
    if (!unescape(userInfo.substr(colon + 1), Part::kUserInfo, u.password)) return false;
    u.hasPassword = true;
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
  if (!unescape(raw, Part::kPath, u.path)) return false;
  if (!isEscapedPath(raw, u.path)) u.rawPath = raw;
  return true;
}

// The path in its log form (see escapedPath).
void appendPathLogForm(std::string& out, const Url& u) {
  if (!u.rawPath.empty()) {
    bool inSet = true;
    for (char c : u.rawPath) inSet = inSet && kRawPathBytes[static_cast<unsigned char>(c)];
    if (inSet) {
      auto decoded = percentDecode(u.rawPath);
      if (decoded && *decoded == u.path) {
        out += u.rawPath;
        return;
      }
    }
  }
  appendEscapedPath(out, u.path);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  if (!unescape(s, Part::kPath, out)) return std::nullopt;
  return out;
}

std::optional<Url> parseRequestTarget(std::string_view target, bool isConnect) {
  Url u;
  if (!parseRequestTarget(target, isConnect, u)) return std::nullopt;
  return u;
}

bool parseRequestTarget(std::string_view target, bool isConnect, Url& u) {
  if (target.empty()) return false;
  // CONNECT host:port is read as what follows "//" in an absolute target, without a scheme.
  if (isConnect && target.front() != '/') {
    std::string_view rest = target;
    splitQuery(rest, u);
    return takeAuthority(rest, u) && setPath(rest, u);
  }
  if (target == "*") {
    u.path = "*";
    return true;
  }

  std::string_view scheme;
  std::string_view rest = target;
  if (!splitScheme(target, scheme, rest)) return false;
  if (!scheme.empty()) u.scheme = base::asciiLower(scheme);
  splitQuery(rest, u);
  if (!rest.starts_with('/')) {
    if (u.scheme.empty()) return false;
    u.opaque = rest;  // a rootless path after the scheme (RFC 3986), kept as sent
    return true;
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (!takeAuthority(rest, u)) return false;
  }
  return setPath(rest, u);
}

std::string escapedPath(const Url& u) {
  std::string out;
  appendPathLogForm(out, u);
  return out;
}

std::string urlText(const Url& u) {
  std::string out;
  appendUrlText(out, u);
  return out;
}

void appendUrlText(std::string& out, const Url& u) {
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
      appendEscapedUserName(out, u.username);
      out += '@';
    }
    appendEscapedHost(out, u.host);
    appendPathLogForm(out, u);
  }
  if (u.forceQuery || !u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
}

}  // namespace http
