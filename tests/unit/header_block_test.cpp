/*
 * Runs a table of requests and handler states through HeaderBlock and checks both the rendered
 * header bytes and the decisions it records. For each row, requestOf parses the raw head and the
 * handler fields are copied into a HeaderFields. Both go into a HeaderBlockInput together with the
 * status, the first written piece and the 100-continue state. The block is built and asked whether
 * the unread request body must be discarded; it gets the row's discard result only when it asks,
 * and is then rendered with a fixed date. marksOf turns the decision accessors into a short
 * string, so each row states them in one field.
 */
#include "platform/http/header_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/chars.h"
#include "platform/http/request_head.h"

#include "tests/unit/test_support.h"

namespace http {
namespace {

using testing_support::requestOf;

// A fixed date keeps the rendered bytes stable. DATE spells the same value as a full line, and is
// a macro so it can join the adjacent string literals in the want fields.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
#define DATE "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"

constexpr std::string_view kGet11 = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kGet11Close = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHead11 = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr std::string_view kHead10 = "HEAD / HTTP/1.0\r\n\r\n";
constexpr std::string_view kGet10KeepAlive = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kHead10KeepAlive = "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
// Declares ten body bytes but carries none, so the body is still unread when the block is built.
// Rows using this head either discard that body or close.
constexpr std::string_view kPost11 = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
constexpr std::string_view kPost11Close = "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 10\r\n\r\n";
constexpr std::string_view kPost10KeepAlive = "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n";
constexpr std::string_view kPostChunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
// requestOf marks this head as the HTTP/2 preface, and the test copies that flag into closeMark.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\n";

// The request body's 100-continue state as the connection reports it.
struct Watch {
  // Copied into continueWatchUnfinished. Set alone, it closes the connection without any discard,
  // as the "never answered" row shows.
  bool unfinished = false;
  // Copied into continueSent. Together with unfinished it still closes; alone, the body is
  // discarded to its end and the connection stays open.
  bool continueSent = false;
};

struct Row {
  // Shown by SCOPED_TRACE, so a failing row is named in the output.
  const char* name;
  std::string_view head;
  // Passed as the response status. A 412 answer keeps Content-Length: 0 for GET but has no length
  // line for HEAD.
  int status;
  // The snapshot, in the order the handler added the values; none means it never touched them.
  std::vector<std::pair<const char*, const char*>> fields;
  // With true and the whole body in firstPiece, the piece's size becomes the length:
  // "<html><body>hi" gives Content-Length: 14. With false and no declared length, a 1.1 answer is
  // chunked and a 1.0 answer is ended by the close, unless no body is sent at all.
  bool handlerReturned;
  // Bytes written before the header goes out. Besides giving the length, they drive type sniffing:
  // "<html>..." gives text/html, while "hello" or "<pre>" gives text/plain, each with charset
  // utf-8.
  std::string_view firstPiece;
  // The exact header bytes. Handler fields come first, sorted by the bytes of their names, then
  // Date, then the computed Content-Length, Content-Type, Connection and Transfer-Encoding in that
  // order.
  std::string_view want;
  // The decisions that are not on the wire: "length=N chunked nobody close limit".
  std::string_view marks;
  // Set when the header block must ask for the request body to be thrown away: what that gave.
  std::optional<DiscardResult> discard = std::nullopt;
  Watch watch = {};
};

// In the 304 row, the handler's Content-Length 10 still appears as length=10 in the marks while
// the line itself is dropped from the wire. That is why marks and bytes are checked separately.
const Row kRows[] = {
    // Length: declared, worked out from a body that is complete, chunked, or up to the close.
    {"status set, nothing written", kGet11, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\n\r\n", "length=0"},
    {"whole body in the first piece: exact length and sniffed type", kGet11, 200, {}, true, "<html><body>hi",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 14\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", "length=14"},
    {"an empty Content-Type is a type: nothing sniffed", kGet11, 200, {{"Content-Type", ""}}, true, "<html>",
     "HTTP/1.1 200 OK\r\nContent-Type: \r\n" DATE "Content-Length: 6\r\n\r\n", "length=6"},
    {"declared length is kept, even with a short first piece", kGet11, 200, {{"Content-Length", "1000"}}, false,
     "<pre>", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" DATE "Content-Type: text/plain; charset=utf-8\r\n\r\n",
     "length=1000"},
    {"handler still writing over 1.1: chunked", kGet11, 200, {{"Content-Type", "text/html; charset=utf-8"}}, false,
     "<pre>\n", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n",
     "chunked"},
    {"an empty Content-Length declares nothing and goes with chunking", kGet11, 200,
     {{"Content-Length", ""}, {"Content-Type", "text/plain"}}, false, "x",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n", "chunked"},
    {"handler still writing over 1.0: the close ends the body", kGet10, 200, {{"Content-Type", "text/plain"}}, false,
     "x", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" DATE "\r\n", "close"},

    // HEAD: no body; a length only when declared or when the handler wrote something.
    {"HEAD, nothing written: status and Date only", kHead11, 200, {}, true, "", "HTTP/1.1 200 OK\r\n" DATE "\r\n",
     "nobody"},
    {"HEAD, body written", kHead11, 200, {}, true, "hello",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
     "length=5 nobody"},
    {"HEAD with a declared length", kHead11, 200, {{"Content-Length", "500"}}, true, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n" DATE "\r\n", "length=500 nobody"},
    {"HEAD, body longer than the first piece: no length, no coding", kHead11, 200, {}, false, "hello",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Type: text/plain; charset=utf-8\r\n\r\n", "nobody"},
    {"412 to GET", kGet11, 412, {{"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}}, true, "",
     "HTTP/1.1 412 Precondition Failed\r\nLast-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n" DATE
     "Content-Length: 0\r\n\r\n",
     "length=0"},
    {"412 to HEAD: no Content-Length", kHead11, 412, {{"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}}, true, "",
     "HTTP/1.1 412 Precondition Failed\r\nLast-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n" DATE "\r\n", "nobody"},

    // Statuses without body.
    {"304 drops type, length and coding", kGet11, 304,
     {{"Content-Type", "video/mp4"},
      {"Content-Length", "10"},
      {"Transfer-Encoding", "chunked"},
      {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}},
     true, "", "HTTP/1.1 304 Not Modified\r\nLast-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n" DATE "\r\n",
     "length=10 nobody"},
    {"1xx keeps its type, drops length and coding", kGet11, 100,
     {{"Content-Type", "text/plain"}, {"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}}, true, "",
     "HTTP/1.1 100 Continue\r\nContent-Type: text/plain\r\n" DATE "\r\n", "length=0 nobody"},

    // Keep-alive and close.
    {"1.0 keep-alive, length known", kGet10KeepAlive, 200, {}, true, "hello",
     "HTTP/1.0 200 OK\r\n" DATE
     "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
     "length=5"},
    {"1.0 keep-alive, length unknown: no Connection, closed", kGet10KeepAlive, 200, {{"Content-Type", "text/plain"}},
     false, "x", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" DATE "\r\n", "close"},
    {"1.0 keep-alive HEAD", kHead10KeepAlive, 200, {}, true, "",
     "HTTP/1.0 200 OK\r\n" DATE "Connection: keep-alive\r\n\r\n", "nobody"},
    {"1.0 keep-alive 304", kGet10KeepAlive, 304, {}, true, "",
     "HTTP/1.0 304 Not Modified\r\n" DATE "Connection: keep-alive\r\n\r\n", "nobody"},
    {"1.0 keep-alive: the handler's Connection stands", kGet10KeepAlive, 200,
     {{"Connection", "Keep-Alive"}, {"Content-Length", "2"}}, true, "",
     "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n" DATE "\r\n", "length=2"},
    {"1.0 without keep-alive closes, for HEAD too", kHead10, 200, {}, true, "", "HTTP/1.0 200 OK\r\n" DATE "\r\n",
     "nobody close"},
    {"1.1 client asks to close", kGet11Close, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close"},
    {"handler's Connection: close", kGet11, 400, {{"Connection", "close"}}, true, "",
     "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" DATE "Content-Length: 0\r\n\r\n", "length=0 close"},
    {"closing replaces a Connection without the close token", kGet11Close, 200, {{"Connection", "keep-alive"}}, true,
     "", "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close"},
    {"closing keeps a Connection that holds the close token", kGet11Close, 200, {{"Connection", "Upgrade, close"}},
     true, "", "HTTP/1.1 200 OK\r\nConnection: Upgrade, close\r\n" DATE "Content-Length: 0\r\n\r\n",
     "length=0 close"},
    {"close mark set from the start (the HTTP/2 preface)", kPreface, 400, {}, true, "",
     "HTTP/1.1 400 Bad Request\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close"},

    // Order and form of the lines.
    {"added fields in their fixed order", kGet11Close, 200, {}, true, "hello",
     "HTTP/1.1 200 OK\r\n" DATE
     "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
     "length=5 close"},
    {"added fields in their fixed order, chunked", kGet11Close, 200, {}, false, "hello",
     "HTTP/1.1 200 OK\r\n" DATE
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
     "chunked close"},
    {"handler fields in byte order of names, values in order", kGet11, 200,
     {{"X-Zed", "1"},
      {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
      {"x y", "not a token: kept as given, sorts after X-"},
      {"X-Multi", "first"},
      {"Content-Type", "video/mp4"},
      {"Access-Control-Allow-Origin", "*"},
      {"Content-Length", "1000"},
      {"Accept-Ranges", "bytes"},
      {"X-Multi", "second"},
      {"content-range", "bytes 0-1/1000"},
      {"Content-Q", "unknown name between known ones"}},
     false, "",
     "HTTP/1.1 200 OK\r\n"
     "Accept-Ranges: bytes\r\n"
     "Access-Control-Allow-Origin: *\r\n"
     "Content-Length: 1000\r\n"
     "Content-Q: unknown name between known ones\r\n"
     "Content-Range: bytes 0-1/1000\r\n"
     "Content-Type: video/mp4\r\n"
     "Last-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
     "X-Multi: first\r\n"
     "X-Multi: second\r\n"
     "X-Zed: 1\r\n"
     "x y: not a token: kept as given, sorts after X-\r\n" DATE "\r\n",
     "length=1000"},
    {"values: line breaks become spaces, ends trimmed", kGet11, 200,
     {{"X-A", "line\nfeed"}, {"X-B", " \t padded \r\n"}, {"X-C", "cr\r\nlf"}, {"X-D", "\nstart"}, {"X-E", "\r\n"},
      {"X-F", "past the first\reight bytes"}, {"X-G", "in a short\ntail"},
      {"X-H", "a tab\tbut no line break"}},
     true, "",
     "HTTP/1.1 200 OK\r\nX-A: line feed\r\nX-B: padded\r\nX-C: cr  lf\r\nX-D: start\r\nX-E: \r\n"
     "X-F: past the first eight bytes\r\nX-G: in a short tail\r\nX-H: a tab\tbut no line break\r\n" DATE
     "Content-Length: 0\r\n\r\n",
     "length=0"},

    // The unread request body.
    {"unread body thrown away: the connection goes on", kPost11, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\n\r\n", "length=0", DiscardResult::kEndReached},
    {"unread chunked body thrown away", kPostChunked, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\n\r\n", "length=0", DiscardResult::kEndReached},
    {"unread body too large: close with the limit mark", kPost11, 200, {{"Connection", "keep-alive"}}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close limit",
     DiscardResult::kTooLarge},
    {"too large says close over 1.0 keep-alive as well", kPost10KeepAlive, 200, {}, true, "",
     "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close limit",
     DiscardResult::kTooLarge},
    {"request body thrown away while the answer is chunked", kPost11, 200, {{"Content-Type", "text/plain"}}, false,
     "x", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
     "chunked close limit", DiscardResult::kTooLarge},
    {"body that cannot be read", kPostChunked, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close",
     DiscardResult::kFailed},
    {"closing anyway: nothing is thrown away", kPost11Close, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close"},
    {"100-continue never answered: close, nothing thrown away", kPost11, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close", std::nullopt,
     {.unfinished = true}},
    {"100 Continue sent, body partly read: close", kPost11, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n", "length=0 close", std::nullopt,
     {.unfinished = true, .continueSent = true}},
    {"100 Continue sent, body read to its end: nothing left to lose", kPost11, 200, {}, true, "",
     "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 0\r\n\r\n", "length=0", DiscardResult::kEndReached,
     {.continueSent = true}},
};

// Marks come out in a fixed order, so a HEAD with a declared 500 yields "length=500 nobody".
// framingOnly stops before close and limit, the two marks a discard result can still change.
std::string marksOf(const HeaderBlock& b, bool framingOnly = false) {
  std::string out;
  auto add = [&out](std::string_view mark) {
    if (!out.empty()) out += ' ';
    out += mark;
  };
  if (b.declaredLength()) add("length=" + std::to_string(*b.declaredLength()));
  if (b.chunking()) add("chunked");
  if (b.noBody()) add("nobody");
  if (framingOnly) return out;
  if (b.closeMark()) add("close");
  // In these rows limit appears only after a kTooLarge discard.
  if (b.bodyLimitMark()) add("limit");
  return out;
}

TEST(HeaderBlock, FramingFieldsAndMarks) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Request request = requestOf(row.head);
    HeaderFields fields;
    for (const auto& [name, value] : row.fields) fields.add(std::string_view(name), value);
    HeaderBlockInput in;
    in.request = &request;
    in.status = row.status;
    // A row with no fields hands the block a null pointer, while the empty local set still serves
    // the length parse below.
    in.fields = row.fields.empty() ? nullptr : &fields;
    in.handlerReturned = row.handlerReturned;
    in.firstPiece = row.firstPiece;
    // The writer declares a length from a valid handler Content-Length when the status is set.
    if (std::optional<int64_t> n = base::parseInt64(fields.get("Content-Length")); n && *n >= 0) in.declaredLength = n;
    // This is how the preface row's 400 gains Connection: close, although no handler field asked
    // for it.
    in.closeMark = request.http2Preface;
    in.continueWatchUnfinished = row.watch.unfinished;
    in.continueSent = row.watch.continueSent;

    HeaderBlock block(in);
    // Rows that close anyway, from the client's close or an unanswered 100-continue, must not ask
    // for a discard; every row with a discard result must ask.
    ASSERT_EQ(block.needsBodyDiscard(), row.discard.has_value());
    // The writer frames body pieces while the request body's fate is still open.
    const std::string framing = marksOf(block, true);
    // kEndReached keeps the connection. kTooLarge adds the close and limit marks, even over a 1.0
    // keep-alive. kFailed adds close only.
    if (row.discard) block.applyDiscard(*row.discard);
    // Body pieces may already be framed before the discard finishes, so the result may change
    // Connection but never length, chunking or no-body. For example, the chunked row stays chunked
    // after kTooLarge.
    EXPECT_EQ(marksOf(block, true), framing);
    std::string out;
    block.render(out, kDate);
    EXPECT_EQ(out, row.want);
    // The full marks, read after render, include the close and limit decisions.
    EXPECT_EQ(marksOf(block), row.marks);
  }
}

}  // namespace
}  // namespace http
