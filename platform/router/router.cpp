#include "platform/router/router.h"

#include <map>

#include "platform/base/clean_path.h"
#include "platform/base/html_escape.h"
#include "platform/http/escape.h"
#include "platform/http/plain_error.h"
#include "platform/log/fatal.h"

namespace router {

namespace {

// Filled before serving starts and only read afterwards, so every loop reads it without a lock:
// a shared lock here would make all loops write one cache line for every request.
class RouteTable {
 public:
  void add(std::string pattern, http::HandlerPtr handler) {
    if (pattern.empty()) logging::fatal("http: invalid pattern");
    if (!handler) logging::fatal("http: nil handler");
    if (routes_.count(pattern)) logging::fatal("http: multiple registrations for " + pattern);
    routes_.emplace(std::move(pattern), std::move(handler));
  }

  // The handler of the longest matching pattern, or null.
  const http::Handler* match(std::string_view path) const {
    const http::Handler* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [pattern, handler] : routes_) {
      bool matches = pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
      if (matches && (!best || pattern.size() > bestLength)) {
        best = handler.get();
        bestLength = pattern.size();
      }
    }
    return best;
  }

 private:
  std::map<std::string, http::HandlerPtr, std::less<>> routes_;
};

RouteTable& table() {
  static RouteTable routes;
  return routes;
}

void serveRouted(http::ResponseWriter& w, http::Request& r, std::string_view path) {
  if (const http::Handler* h = table().match(path)) {
    h->serve(w, r);
  } else {
    http::writeError(w, "404 page not found", 404);
  }
}

void redirect(http::ResponseWriter& w, const http::Request& r, std::string_view clean) {
  std::string target = redirectTarget(r, clean);
  std::string location;
  location.reserve(target.size());
  for (unsigned char c : target) {
    if (c >= 0x80) {
      static constexpr char kHex[] = "0123456789abcdef";
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 15];
    } else {
      location += static_cast<char>(c);
    }
  }
  http::HeaderFields& h = w.header();
  h.set("Location", location);
  bool get = r.methodIs("GET");
  if (get || r.methodIs("HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.setStatus(301);
  if (get) w.write("<a href=\"" + base::htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
}

class Router final : public http::Handler {
 public:
  void serve(http::ResponseWriter& w, http::Request& r) const override {
    if (r.targetIs("*")) {
      if (r.atLeast11()) w.header().set("Connection", "close");
      w.setStatus(400);
      return;
    }
    // A CONNECT target names a host, not a resource: its path is passed on as it came.
    if (r.methodIs("CONNECT")) {
      if (r.url.path.starts_with('/')) {
        serveRouted(w, r, r.url.path);
      } else {
        http::writeError(w, "404 page not found", 404);
      }
      return;
    }
    if (!isCleanRequestPath(r.url.path)) {
      redirect(w, r, cleanRequestPath(r.url.path));
      return;
    }
    serveRouted(w, r, r.url.path);
  }
};

}  // namespace

void handle(std::string pattern, http::HandlerPtr handler) { table().add(std::move(pattern), std::move(handler)); }

const http::Handler& defaultRouter() {
  static const Router router;
  return router;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = base::cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

bool isCleanRequestPath(std::string_view path) {
  if (path == "/") return true;
  // A trailing "/" is kept after any element but the root.
  if (path.ends_with('/')) path.remove_suffix(1);
  return path.size() > 1 && path.front() == '/' && base::isClean(path);
}

std::string redirectTarget(const http::Request& r, std::string_view clean) {
  std::string target;
  if (!r.url.scheme.empty() && !r.target.starts_with('/')) {
    // The host is held decoded; escaping it again gives it back as received, "%25" of an IPv6
    // zone included, with bytes from 0x80 up escaped as in the path.
    target = r.url.scheme + "://" + http::escapeHost(r.url.host);
  }
  target += http::escapePath(clean);
  size_t mark = r.target.find('?');
  if (mark != std::string::npos) target.append(r.target, mark);
  return target;
}

}  // namespace router
