/*
 * Checks that request paths are cleaned correctly, then runs raw request heads through the
 * process-wide default router and compares the exact bytes it writes. Each head is parsed by
 * requestOf and answered through an http::Response whose output lands in a FakeExchange's queue.
 * That queue is drained after finish() and compared with the expected wire text, along with the
 * response's close mark. A handler registered at "/" writes back the decoded path it received. A
 * 200 carrying that path therefore shows the request passed through, and a 301 shows the router
 * redirected to the cleaned target. A fixed date makes the Date field predictable, so whole
 * responses can be compared literally.
 */
#include "platform/router/router.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request_head.h"
#include "platform/http/response.h"
#include "platform/os/unique_fd.h"

#include "tests/unit/test_support.h"

namespace router {
namespace {

using testing_support::requestOf;
using testing_support::drained;

// FakeExchange::date returns this fixed value, so every expected response can spell out its Date
// field byte for byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// A macro rather than a constant, so the header line can be spliced between adjacent string
// literals in the expected wire text.
#define DATE "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"

// Each row pins the cleaning rules: "//" collapses, "." drops, ".." removes the previous segment
// and cannot climb above "/", and a missing leading slash is added. A trailing slash survives only
// where the input ended in one, so "/a/." gives "/a" but "/a/./" would keep "/a/".
TEST(CleanRequestPath, Table) {
  const struct {
    std::string_view path;
    std::string_view want;
  } rows[] = {
      {"/", "/"},
      {"/a/", "/a/"},
      {"", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a//", "/a/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/a/b/../c", "/a/c"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"//x/a", "/x/a"},
      {"a/b", "/a/b"},
      {"a/", "/a/"},
      {"..", "/"},
      {"/../../", "/"},
      {"/.../.a/b./c\\d", "/.../.a/b./c\\d"},
      {"/a/b/..//c/.//", "/a/c/"},
  };
  for (const auto& row : rows) {
    // The path is quoted in the failure message so that the empty input still shows up visibly.
    EXPECT_EQ(cleanRequestPath(row.path), row.want) << '"' << row.path << '"';
    // A path counts as clean exactly when cleaning leaves it unchanged; only "/", "/a/" and the
    // dotted-names row expect true here.
    EXPECT_EQ(isCleanRequestPath(row.path), row.path == row.want) << '"' << row.path << '"';
    // Every cleaned result must itself test clean, so cleaning a second time would change nothing.
    EXPECT_TRUE(isCleanRequestPath(row.want)) << '"' << row.want << '"';
  }
}

// Stands in for a connection: it collects written bytes in `out`, reports no pending 100-continue,
// and hands out the fixed date.
class FakeExchange final : public http::Exchange {
 public:
  http::OutputQueue& output() override { return out; }
  // Reports the request body as already fully discarded, so a response never waits on body bytes.
  std::optional<http::DiscardResult> discardBodyNow() override { return http::DiscardResult::kEndReached; }
  bool continueWatchUnfinished() const override { return false; }
  bool continueSent() const override { return false; }
  std::string_view date() override { return kDate; }

  // Public so route() can drain what the response wrote once it has finished.
  http::OutputQueue out;
};

// Answers with the decoded path it was given, so the wire shows what got through, and how.
class EchoPath final : public http::Handler {
 public:
  // r.url.path is the decoded path, so an escaped "%C3%A9" comes back as its two raw bytes and a
  // CONNECT path comes back uncleaned.
  void serve(http::ResponseWriter& w, http::Request& r) const override {
    w.header().set("Content-Type", "text/plain");
    w.write(r.url.path);
  }
};

// The route table is process-wide and takes each pattern once.
void registerEchoOnce() {
  // The lambda runs only on the first call in the process, so repeated route() calls never
  // register "/" twice.
  static const bool registered = [] {
    handle("/", std::make_shared<EchoPath>());
    return true;
  }();
  (void)registered;
}

struct Routed {
  std::string wire;
  bool closeMark;
};

// Order matters here. The handler is registered first, then the head is parsed and a Response is
// built over a stack buffer of kAnswerBufferSize bytes. After the router serves, finish()
// completes the response before the queue is drained and the close mark is read.
Routed route(std::string_view head) {
  registerEchoOnce();
  http::Request request = requestOf(head);
  FakeExchange exchange;
  std::array<char, http::kAnswerBufferSize> buffer{};
  http::Response response(request, exchange, buffer.data(), request.http2Preface);
  defaultRouter().serve(response, request);
  response.finish();
  return {drained(exchange.out), response.closeMark()};
}

// Rows are grouped by outcome. Clean paths reach the echo handler. Unclean ones get a 301 whose
// Location is the cleaned, re-escaped path followed by the original query. GET also gets an HTML
// link body: for "/b?x=1&y=2" that is 9+14+2+17+4+1+2 = 49 bytes. HEAD keeps the type but has no
// body, and other methods send Content-Length 0. CONNECT paths are passed on as they came, and "*"
// gets a 400.
TEST(Router, Answers) {
  const struct {
    const char* name;
    std::string_view head;
    std::string_view want;
    // Defaults to false; only the "*" rows answered over HTTP/1.1 and the HTTP/2 preface expect
    // the response to be marked for closing.
    bool close = false;
  } rows[] = {
      // Clean paths reach the handler.
      {"root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 1\r\n\r\n/"},
      {"directory path", "GET /a/ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 3\r\n\r\n/a/"},
      {"escaped bytes of a clean path", "GET /caf%C3%A9?x=/../ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 6\r\n\r\n/caf\xC3\xA9"},

      // Redirects to the clean path.
      {"GET: query, type and body", "GET /a/../b?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1&y=2\r\n" DATE
       "Content-Length: 49\r\n\r\n<a href=\"/b?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"the body escapes the target for HTML", "GET /x/../a?q=<'\"> HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a?q=<'\">\r\n" DATE
       "Content-Length: 58\r\n\r\n<a href=\"/a?q=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n"},
      {"HEAD: type, no body", "HEAD /a/../b?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1&y=2\r\n" DATE
       "\r\n"},
      {"POST: neither type nor body", "POST /a//b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"PUT", "PUT /a//b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"OPTIONS with a path", "OPTIONS /a/./ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"escaped dots and slashes clean like plain ones", "PUT /a/b%2F..%2Fc HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/c\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"a lone ? is kept", "POST /a/../b? HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /b?\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"the query from its first ?", "POST /a/../b?x? HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /b?x?\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"# is escaped in the path, kept in the query", "POST /x/../a#b?c#d HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a%23b?c#d\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"path escaped afresh", "POST /x/../a%3fb%2a%20c'(d) HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a%3Fb%2A%20c%27%28d%29\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"non-ASCII in the path: upper-case escapes", "GET /x/../caf%c3%a9 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /caf%C3%A9\r\n" DATE
       "Content-Length: 45\r\n\r\n<a href=\"/caf%C3%A9\">Moved Permanently</a>.\n\n"},
      {"non-ASCII sent raw in the path", "GET /x/../caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /caf%C3%A9\r\n" DATE
       "Content-Length: 45\r\n\r\n<a href=\"/caf%C3%A9\">Moved Permanently</a>.\n\n"},
      {"non-ASCII raw in the query: lower-case in Location, raw in the body",
       "GET /x/../a?q=caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a?q=caf%c3%a9\r\n" DATE
       "Content-Length: 45\r\n\r\n<a href=\"/a?q=caf\xC3\xA9\">Moved Permanently</a>.\n\n"},
      {"absolute target: scheme lower-cased, host and port kept",
       "POST HTTP://Example.COM:8080/a/./b?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://Example.COM:8080/a/b?q=1\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"absolute target without a path", "POST http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://example.com/\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"absolute target, non-ASCII host", "POST http://caf%C3%A9.example/./ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://caf%C3%A9.example/\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"absolute target, IPv6 zone", "POST http://[fe80::1%25en0]:8080/a/./b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://[fe80::1%25en0]:8080/a/b\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"absolute target, IPv6 zone holding a space", "POST http://[fe80::1%25en%200]/./ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://[fe80::1%25en%200]/\r\n" DATE "Content-Length: 0\r\n\r\n"},

      // CONNECT: never cleaned.
      {"CONNECT to an authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" DATE
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"CONNECT with a path: passed on as it came", "CONNECT /a/../b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 7\r\n\r\n/a/../b"},
      {"connect in lower case is another method", "connect /a/../b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\n" DATE "Content-Length: 0\r\n\r\n"},

      // The target "*".
      {"* over 1.1", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" DATE "Content-Length: 0\r\n\r\n", true},
      {"* over 1.0: no field from the router", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n" DATE "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"CONNECT *", "CONNECT * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" DATE "Content-Length: 0\r\n\r\n", true},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" DATE "Content-Length: 0\r\n\r\n", true},
  };
  for (const auto& row : rows) {
    // Adds the row's name to any failure below, since every row runs in one test.
    SCOPED_TRACE(row.name);
    const Routed routed = route(row.head);
    EXPECT_EQ(routed.wire, row.want);
    // When closeMark is true, the 1.1 answers also carry "Connection: close". The 1.0 "*" row
    // keeps the client's keep-alive instead.
    EXPECT_EQ(routed.closeMark, row.close);
  }
}

}  // namespace
}  // namespace router
