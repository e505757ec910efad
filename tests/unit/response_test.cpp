/*
 * Unit tests for the HTTP response writer. Each case builds an Answer, which parses a request
 * head, pairs it with a FakeExchange whose output queue collects the bytes, and drives a Response
 * through header edits, setStatus, write, sendFile and finish. The drained queue is then compared
 * byte for byte with the expected wire text. Row tables cover how the answer buffer chooses
 * between Content-Length and chunked framing, when header fields are fixed, which writes are
 * refused, handler-supplied Content-Length values, file segments, and a header held back until the
 * request body's fate is known.
 */
#include "platform/http/response.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request_head.h"
#include "platform/os/unique_fd.h"

#include "tests/unit/test_support.h"

namespace http {
namespace {

using testing_support::requestOf;
using testing_support::drained;

// FakeExchange::date returns this fixed value, so the Date field in every expected answer is known
// in advance.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The same Date line as a macro, because it must be joined with adjacent string literals, and that
// joining works only between literals, not with a string_view.
#define DATE "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"

// Request heads for the rows; the 1.0 head carries no Host field.
constexpr std::string_view kGet11 = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr std::string_view kHead11 = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
// Declares a ten-byte request body that is not part of the head, so the response faces an unread
// request body.
constexpr std::string_view kPost11 = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";

// The connection side of an exchange, without a socket.
class FakeExchange final : public Exchange {
 public:
  // Everything the response sends is appended to this queue; Answer::wire drains it.
  OutputQueue& output() override { return out; }
  // Counts calls so a test can check the response asks about the request body exactly once, and
  // hands back whatever result the test stored.
  std::optional<DiscardResult> discardBodyNow() override {
    ++discardCalls;
    return discard;
  }
  // Both always answer false, so the tests never reach the paths that depend on them.
  bool continueWatchUnfinished() const override { return false; }
  bool continueSent() const override { return false; }
  std::string_view date() override { return kDate; }

  OutputQueue out;
  // What throwing the request body away gives; nullopt when its bytes have not arrived.
  std::optional<DiscardResult> discard = DiscardResult::kEndReached;
  int discardCalls = 0;
};

// One request answered through the writer, as the connection drives it.
struct Answer {
  // Members are initialized in declaration order, so request, exchange and buffer already exist
  // when response is built from them.
  explicit Answer(std::string_view head)
      : request(requestOf(head)), response(request, exchange, buffer.data(), request.http2Preface) {}
  // Drains the queue, so a second call returns only what was sent after the first.
  std::string wire() { return drained(exchange.out); }

  Request request;
  FakeExchange exchange;
  // The rows below place this buffer's boundary at 2,048 bytes.
  std::array<char, kAnswerBufferSize> buffer{};
  Response response;
};

// A body whose bytes name their own offsets: "0000000\n0000008\n...", cut to n bytes.
std::string offsetText(size_t n) {
  std::string s;
  char line[16];
  // Each line is seven digits and a newline, eight bytes, so the number on a line equals its own
  // offset; n = 20 gives "0000000\n0000008\n0000". A misplaced or repeated piece then shows up as
  // wrong offsets in a mismatch.
  for (size_t i = 0; s.size() < n; i += 8) {
    std::snprintf(line, sizeof line, "%07zu\n", i);
    s += line;
  }
  // The loop can overshoot by up to seven bytes; this trims to exactly n.
  s.resize(n);
  return s;
}

// Builds the expected chunked encoding of body cut at the given sizes: a hex size line, the bytes,
// CRLF, then the zero-size last chunk. Sizes {2048, 952} give "800\r\n…\r\n3b8\r\n…\r\n0\r\n\r\n".
std::string chunked(std::string_view body, const std::vector<size_t>& sizes) {
  std::string out;
  char size[24];
  for (size_t n : sizes) {
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size).append(body.substr(0, n)).append("\r\n");
    body.remove_prefix(n);
  }
  // Sizes that do not sum to the body length fail the test instead of yielding a wrong
  // expectation.
  EXPECT_TRUE(body.empty()) << "chunk sizes do not add up";
  return out + "0\r\n\r\n";
}

// repeated(40, 25) is forty writes of 25 bytes, 1,000 bytes in all.
std::vector<size_t> repeated(size_t count, size_t size) { return std::vector<size_t>(count, size); }

// How the expected body follows the header: kPlain as raw bytes, kChunked through chunked(), kNone
// not at all.
enum class Framing { kPlain, kChunked, kNone };

// Where the answer buffer cuts a body into pieces, seen through the framing.
TEST(ResponseWriter, AnswerBufferPieces) {
  // The rows show a body that fits the buffer by finish getting Content-Length, and a larger one
  // going chunked. Buffered writes are flushed as one 2,048-byte piece. A write arriving while the
  // buffer is empty and too big for it goes as one piece. Over 1.0 there is no framing and the
  // close ends the body. HEAD shows a length only when the body fit.
  const struct {
    const char* name;
    std::string_view head;
    std::vector<size_t> writes;
    std::string_view wantHeader;
    Framing framing;
    std::vector<size_t> chunks;  // kChunked: the sizes the framing was given
    bool close;
  } rows[] = {
      {"1,000-byte listing: exact length", kGet11, repeated(40, 25),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Content-Length: 1000\r\n\r\n",
       Framing::kPlain, {}, false},
      {"a write that exactly fills the buffer waits for finishing", kGet11, {2048},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Content-Length: 2048\r\n\r\n",
       Framing::kPlain, {}, false},
      {"3,000 bytes of small writes: 2,048 then the rest", kGet11, repeated(100, 30),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n",
       Framing::kChunked, {2048, 952}, false},
      {"one large write into the empty buffer: one piece", kGet11, {3000},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n",
       Framing::kChunked, {3000}, false},
      {"one byte over the buffer", kGet11, {2049},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n",
       Framing::kChunked, {2049}, false},
      {"a large write after a small one fills the buffer first", kGet11, {1000, 3000},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n",
       Framing::kChunked, {2048, 1952}, false},
      {"after filling the buffer, a rest over 2,048 goes as one piece", kGet11, {2000, 5000},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n",
       Framing::kChunked, {2048, 4952}, false},
      {"1.0: no length, no coding, the close ends the body", kGet10, repeated(100, 30),
       "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "\r\n", Framing::kPlain, {}, true},
      {"HEAD, short body: its length, no bytes", kHead11, repeated(40, 25),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "Content-Length: 1000\r\n\r\n",
       Framing::kNone, {}, false},
      {"HEAD, long body: neither length nor bytes", kHead11, repeated(100, 30),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" DATE "\r\n", Framing::kNone, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t total = 0;
    for (size_t n : row.writes) total += n;
    // Offsets in the body make any misordered piece visible.
    const std::string body = offsetText(total);

    Answer a(row.head);
    a.response.header().set("Content-Type", "text/html; charset=utf-8");
    std::string_view rest = body;
    for (size_t n : row.writes) {
      // Every write in these rows is accepted, including bytes a HEAD answer never sends.
      EXPECT_TRUE(a.response.write(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    a.response.finish();

    std::string want(row.wantHeader);
    if (row.framing == Framing::kPlain) want += body;
    if (row.framing == Framing::kChunked) want += chunked(body, row.chunks);
    EXPECT_EQ(a.wire(), want);
    // Only the 1.0 row marks the connection for closing, since there the close is what ends the
    // body.
    EXPECT_EQ(a.response.closeMark(), row.close);
    EXPECT_TRUE(a.response.sentDeclaredLength());
  }
}

// The header is fixed when the status is taken. Later sets, even a Content-Length of 99, are not
// sent, though get still reads them back. The length is computed from the written bytes, and a
// default Content-Type is appended when the handler set none.
TEST(ResponseWriter, FieldsChangedAfterTheStatusAreNotSent) {
  {
    SCOPED_TRACE("fields asked for before the status");
    Answer a(kGet11);
    a.response.header().set("X-Before", "1");
    a.response.setStatus(200);
    a.response.header().set("X-After", "2");
    a.response.header().set("Content-Length", "99");
    EXPECT_EQ(a.response.header().get("X-Before"), "1");
    EXPECT_TRUE(a.response.write("hi"));
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 200 OK\r\nX-Before: 1\r\n" DATE
                        "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi");
  }
  {
    SCOPED_TRACE("fields first asked for after the status");
    Answer a(kGet11);
    // With no write, a 404 carries Content-Length: 0 and nothing set afterwards.
    a.response.setStatus(404);
    a.response.header().set("X-After", "2");
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 404 Not Found\r\n" DATE "Content-Length: 0\r\n\r\n");
  }
  {
    // The first write takes status 200 and fixes the header at that point.
    SCOPED_TRACE("a status set by the first write takes the snapshot too");
    Answer a(kGet11);
    a.response.header().set("Content-Type", "text/plain");
    EXPECT_TRUE(a.response.write("hi"));
    a.response.header().set("X-After", "2");
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nhi");
  }
}

// A second setStatus is ignored, whether the first status came from setStatus or from a write.
TEST(ResponseWriter, FirstStatusStands) {
  {
    Answer a(kGet11);
    a.response.setStatus(404);
    a.response.setStatus(200);
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 404 Not Found\r\n" DATE "Content-Length: 0\r\n\r\n");
  }
  {
    SCOPED_TRACE("a write sets 200 first");
    Answer a(kGet11);
    a.response.header().set("Content-Type", "text/plain");
    EXPECT_TRUE(a.response.write("ok"));
    a.response.setStatus(500);
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nok");
  }
}

// A 304 accepts an empty write but refuses one with bytes; its header has no length field, and the
// declared length still counts as met.
TEST(ResponseWriter, WritesRefused) {
  {
    SCOPED_TRACE("304 takes no body");
    Answer a(kGet11);
    a.response.setStatus(304);
    EXPECT_TRUE(a.response.write(""));
    EXPECT_FALSE(a.response.write("body"));
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 304 Not Modified\r\n" DATE "\r\n");
    EXPECT_TRUE(a.response.sentDeclaredLength());
    EXPECT_FALSE(a.response.closeMark());
  }

  // Every row declares Content-Length 5. A write that would cross it is refused whole and sends
  // nothing. In the last row the refused "abcdef" still counts six bytes, so the later "ab" (8 >
  // 5) is refused too.
  const struct {
    const char* name;
    std::vector<std::string_view> writes;
    std::vector<bool> wantAccepted;
    std::string_view wantBody;
    bool wantSentDeclared;
  } rows[] = {
      {"exactly the declared length", {"abc", "de"}, {true, true}, "abcde", true},
      {"short of it", {"abc"}, {true}, "abc", false},
      {"a write that crosses it is refused whole", {"abc", "def"}, {true, false}, "abc", false},
      {"a first write beyond it", {"abcdef"}, {false}, "", false},
      {"refused bytes stay counted", {"abcdef", "ab"}, {false, false}, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a(kGet11);
    a.response.header().set("Content-Type", "text/plain");
    a.response.header().set("Content-Length", "5");
    a.response.setStatus(200);
    for (size_t i = 0; i < row.writes.size(); ++i) EXPECT_EQ(a.response.write(row.writes[i]), row.wantAccepted[i]) << i;
    a.response.finish();
    // Fields appear in the order they were set, and only accepted writes reach the wire.
    EXPECT_EQ(a.wire(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n" DATE "\r\n" +
                            std::string(row.wantBody));
    // True only when the accepted bytes add up to exactly 5.
    EXPECT_EQ(a.response.sentDeclaredLength(), row.wantSentDeclared);
  }

  {
    SCOPED_TRACE("HEAD with a declared length owes no bytes");
    // HEAD sends the declared length with no bytes and still counts as having met it.
    Answer a(kHead11);
    a.response.header().set("Content-Length", "500");
    a.response.setStatus(200);
    a.response.finish();
    EXPECT_EQ(a.wire(), "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n" DATE "\r\n");
    EXPECT_TRUE(a.response.sentDeclaredLength());
  }
}

// Standard error, redirected into memory while the object lives.
class StderrCapture {
 public:
  // stderr is duplicated into saved_ first, then the memory file is put on descriptor 2; the
  // destructor puts the saved descriptor back.
  StderrCapture() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(2)) { ::dup2(file_.get(), 2); }
  ~StderrCapture() { ::dup2(saved_.get(), 2); }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    // pread reads from offset 0 no matter where the writes left the file position.
    for (off_t at = 0; (n = ::pread(file_.get(), buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  os::UniqueFd file_;
  os::UniqueFd saved_;
};

TEST(ResponseWriter, HandlerContentLength) {
  const struct {
    std::string_view value;
    std::string_view wantLog;  // the end of the log line; empty for none
    std::string_view wantWire;
  } rows[] = {
      {"-1", "http: invalid Content-Length of \"-1\"\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nhi"},
      {"2x", "http: invalid Content-Length of \"2x\"\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nhi"},
      {" 2", "http: invalid Content-Length of \" 2\"\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nhi"},
      {"9223372036854775808", "http: invalid Content-Length of \"9223372036854775808\"\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nhi"},
      {"2\"", "http: invalid Content-Length of \"2\\\"\"\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\n\r\nhi"},
      {"+2", "", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\nContent-Type: text/plain\r\n" DATE "\r\nhi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    Answer a(kGet11);
    std::string log;
    {
      // The capture ends before the assertions, so their output goes to the real stderr; the log
      // is read right after setStatus, when the header is fixed.
      StderrCapture capture;
      a.response.header().set("Content-Type", "text/plain");
      a.response.header().set("Content-Length", row.value);
      a.response.setStatus(200);
      log = capture.text();
    }
    EXPECT_TRUE(a.response.write("hi"));
    a.response.finish();
    if (row.wantLog.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(log.ends_with(row.wantLog)) << log;
      // Exactly one log line per rejected value.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    EXPECT_EQ(a.wire(), row.wantWire);
    EXPECT_TRUE(a.response.sentDeclaredLength());
  }
}

TEST(ResponseWriter, SendFile) {
  // Twenty known bytes in a memory file serve as the source of the segments.
  os::UniqueFd file(::memfd_create("file", MFD_CLOEXEC));
  constexpr std::string_view kContent = "0123456789abcdefghij";
  ASSERT_EQ(::write(file.get(), kContent.data(), kContent.size()), static_cast<ssize_t>(kContent.size()));

  // Offset 5 and length 10 select "56789abcde", whose chunk size is "a". Bytes written before the
  // file go out ahead of it. Without a length, 1.1 chunks the segment and 1.0 closes the
  // connection after it. HEAD sends no bytes.
  const struct {
    const char* name;
    std::string_view head;
    const char* contentLength;  // null: none
    std::string_view before;     // written before the file, as multipart framing is
    int64_t offset;
    int64_t length;
    std::string_view want;
    bool close;
  } rows[] = {
      {"declared length: the segment follows the header", kGet11, "10", "", 5, 10,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n" DATE "\r\n56789abcde", false},
      {"buffered writes go out before the segment", kGet11, "8", "--b\r\n", 0, 3,
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain\r\n" DATE "\r\n--b\r\n012", false},
      {"no length over 1.1: chunked through the writes", kGet11, nullptr, "", 5, 10,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n"
       "a\r\n56789abcde\r\n0\r\n\r\n",
       false},
      {"no length over 1.0: plain up to the close", kGet10, nullptr, "", 0, 4,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" DATE "\r\n0123", true},
      {"HEAD: no bytes", kHead11, "10", "", 0, 10,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n" DATE "\r\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a(row.head);
    a.response.header().set("Content-Type", "text/plain");
    if (row.contentLength) a.response.header().set("Content-Length", row.contentLength);
    a.response.setStatus(200);
    if (!row.before.empty()) {
      EXPECT_TRUE(a.response.write(row.before));
    }
    EXPECT_TRUE(a.response.sendFile(file.get(), row.offset, row.length));
    a.response.finish();
    EXPECT_EQ(a.wire(), row.want);
    EXPECT_EQ(a.response.closeMark(), row.close);
    EXPECT_TRUE(a.response.sentDeclaredLength());
  }
}

// The request body's bytes have not arrived when the header block is due: the body goes into the
// queue first and the header is put in front of it once the connection knows the body's fate.
TEST(ResponseWriter, PendingHeaderGoesBeforeTheBody) {
  const std::string big = offsetText(3000);
  const struct {
    const char* name;
    std::string_view body;
    DiscardResult result;
    std::string_view wantHeader;
    Framing framing;
    bool close;
    bool limit;
  } rows[] = {
      {"long body, request body then read to its end", big, DiscardResult::kEndReached,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Transfer-Encoding: chunked\r\n\r\n", Framing::kChunked,
       false, false},
      {"long body, request body too large", big, DiscardResult::kTooLarge,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
       Framing::kChunked, true, true},
      {"short body, request body broken", "hi", DiscardResult::kFailed,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" DATE "Content-Length: 2\r\nConnection: close\r\n\r\n",
       Framing::kPlain, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a(kPost11);
    // Reports that the request body's bytes have not arrived, which leaves the header pending
    // after finish.
    a.exchange.discard = std::nullopt;
    a.response.header().set("Content-Type", "text/plain");
    EXPECT_TRUE(a.response.write(row.body));
    a.response.finish();
    ASSERT_TRUE(a.response.headerPending());
    EXPECT_EQ(a.exchange.discardCalls, 1);
    // The connection supplies the request body's fate; kTooLarge and kFailed add Connection: close
    // and set the close mark, and only kTooLarge sets the body-limit mark.
    a.response.completeHeader(row.result);
    EXPECT_FALSE(a.response.headerPending());

    std::string want(row.wantHeader);
    // One 3,000-byte write into the empty buffer is a single chunk here, unlike the 2,048-byte
    // split seen with small writes.
    want += row.framing == Framing::kChunked ? chunked(row.body, {row.body.size()}) : std::string(row.body);
    EXPECT_EQ(a.wire(), want);
    EXPECT_EQ(a.response.closeMark(), row.close);
    EXPECT_EQ(a.response.bodyLimitMark(), row.limit);
  }
}

}  // namespace
}  // namespace http
