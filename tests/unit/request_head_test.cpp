/*
 * Tests parseRequestHead, which reads an HTTP/1.x request head from the bytes received so far.
 * Beside the buffer, each call gets flags for a preceding POST, end of input, a spent allowance
 * and a failed connection. It returns a status, the bytes consumed, a detail text for refusals,
 * the filled Request, and a searchFrom offset that lets the next call on a longer buffer resume
 * the scan. Row tables list heads with the bytes that decide them, and grinding tests split each
 * row at every byte and in pieces to show the decision never comes early or shifts with the split.
 * Further tests cover the end of input, the head limit, reuse of one Request, and what an accepted
 * head fills in.
 */
#include "platform/http/request_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace http {

namespace {
// Declared ahead so that PrintTo, which sits outside the unnamed namespace, can name it before its
// definition below.
const char* statusName(HeadStatus s);
}  // namespace

// For gtest's messages; internal linkage, found by argument-dependent lookup.
[[maybe_unused]] static void PrintTo(HeadStatus s, std::ostream* os) { *os << statusName(s); }

namespace {

using namespace std::literals;
using S = HeadStatus;

// Spells out every status so that mismatches print names; "?" covers a value outside the enum.
const char* statusName(HeadStatus s) {
  switch (s) {
    case S::kNeedMore:  return "NeedMore";
    case S::kDone:      return "Done";
    case S::kSilentEnd: return "SilentEnd";
    case S::kMalformed: return "Malformed";
    case S::kTooLarge:  return "TooLarge";
    case S::kRefused:   return "Refused";
  }
  return "?";
}

// Names each body framing for describe and for the FramesTheBody comparisons.
const char* bodyName(BodyKind b) {
  switch (b) {
    case BodyKind::kNone:         return "none";
    case BodyKind::kLength:       return "length";
    case BodyKind::kChunked:      return "chunked";
    case BodyKind::kUndetermined: return "undetermined";
  }
  return "?";
}

// Everything the parser decides, on one line, so that two results compare as text.
std::string describe(const HeadResult& r) {
  // Starts with the status; a refusal adds its detail, and an accepted head adds the byte count it
  // consumed.
  std::string out = statusName(r.status);
  if (r.status == S::kRefused) out += ": " + std::string(r.detail);
  if (r.status == S::kDone) out += " consumed=" + std::to_string(r.consumed);
  // For the undecided, silent, malformed and too-large statuses, the request is not compared, so
  // only the status is described.
  if (r.status != S::kDone && r.status != S::kRefused) return out;
  const Request& q = r.request;
  // The request line parts, the parsed version numbers, host, framing and length, so a difference
  // in any of them shows in the text.
  out += " | " + q.method + " " + q.target + " " + q.proto + " (" + std::to_string(q.major) + "." +
         std::to_string(q.minor) + ") host=" + q.host + " body=" + bodyName(q.body) +
         " length=" + std::to_string(q.contentLength);
  // Fields and trailers are listed in order, so two results with the same fields in another order
  // differ.
  for (const Field& f : q.header.entries()) out += " [" + f.name + ": " + f.value + "]";
  for (const std::string& t : q.trailers) out += " trailer=" + t;
  if (q.closeWish) out += " closeWish";
  if (q.wantsClose) out += " wantsClose";
  if (q.wantsKeepAlive) out += " wantsKeepAlive";
  if (q.http2Preface) out += " preface";
  return out;
}

// The signals a caller passes beside the bytes: whether a POST came just before, and the three
// ways input can stop.
struct Flags {
  bool afterPost = false;
  bool eof = false;
  bool allowanceUsedUp = false;
  bool connectionFailed = false;
};

// Calls parseRequestHead on a fresh HeadInput. A searchFrom of 0 starts the scan at the front; a
// later call may pass the searchFrom of an earlier result on a longer buffer.
HeadResult parse(std::string_view buffer, Flags f = {}, size_t searchFrom = 0) {
  HeadInput in;
  in.buffer = buffer;
  in.afterPost = f.afterPost;
  // A spent allowance or a failed connection also means no more bytes will come, so either one
  // sets eof as well.
  in.eof = f.eof || f.allowanceUsedUp || f.connectionFailed;
  in.allowanceUsedUp = f.allowanceUsedUp;
  in.connectionFailed = f.connectionFailed;
  in.searchFrom = searchFrom;
  return parseRequestHead(in);
}

// Designated initializer; the other three flags stay false.
constexpr Flags kAfterPost{.afterPost = true};

// ---------------------------------------------------------------------------------------------
// Heads decided without the end of input. `decisive` holds the bytes up to the point where the
// result is decided (for an accepted head: the head itself); `rest` follows and changes nothing.

struct Row {
  // Shown in failure messages to identify the row.
  const char* name;
  // For kDone rows this must be exactly the head, since consumed is compared with its size.
  std::string_view decisive;
  // Extra bytes that must not change the result: for kDone rows these are the next request, a
  // body, or the rest of the HTTP/2 preface.
  std::string_view rest;
  HeadStatus status;
  // Only refusals carry a detail; every other row expects it empty.
  std::string_view detail = {};
  Flags flags = {};
};

// A malformed request line is decided at the line feed that ends it. A field line without a colon
// is decided only when the next line's first byte shows it is no continuation: in "field line
// without colon", the X after foo decides it. Refusals and framing errors need the whole head.
// After a POST, up to four stray CR or LF bytes before the request line are skipped, while a fifth
// makes an empty request line.
const Row kRows[] = {
    // Accepted heads.
    {"GET over 1.1 with Host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\n", S::kDone},
    {"1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", "", S::kDone},
    {"CONNECT over 1.1 needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "", S::kDone},
    {"version 1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", "", S::kDone},
    {"version 1.10", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", "", S::kDone},
    {"version with signs", "GET / HTTP/+1.-0\r\n\r\n", "", S::kDone},
    {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "", S::kDone},
    {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", "", S::kDone},
    {"body follows", "POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "hello", S::kDone},
    {"chunked body follows", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n",
     S::kDone},
    {"stray CRLF after POST", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "", S::kDone, {}, kAfterPost},
    {"4 stray bytes after POST", "\n\r\n\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", "", S::kDone, {}, kAfterPost},
    {"nothing stray after POST", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", S::kDone, {}, kAfterPost},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", "SM\r\n\r\n", S::kDone},
    {"PRI with a Host is no preface", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n", "", S::kDone},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "", S::kDone},
    {"continuation lines", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b \r\n\tc\r\n\r\n", "", S::kDone},
    {"colon only in a continuation", "GET / HTTP/1.0\r\nfoo\r\n :bar\r\n\r\n", "", S::kDone},
    {"empty name is skipped", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", "", S::kDone},
    {"spaces before the colon", "GET / HTTP/1.1\r\nHost  : a\r\n\r\n", "", S::kDone},
    {"absolute target", "GET HTTP://h:1/a?b HTTP/1.1\r\nHost: other\r\n\r\n", "", S::kDone},
    {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", "", S::kDone},

    // Malformed request lines: decided as soon as the line feed is there.
    {"empty line before the request line", "\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", S::kMalformed},
    {"empty line after POST's 4 bytes", "\r\n\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", S::kMalformed, {}, kAfterPost},
    {"one space", "GET /\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"no space", "GET\r\n", "\r\n", S::kMalformed},
    {"empty method", " / HTTP/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"method not a token", "G@T / HTTP/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"doubled space", "GET  / HTTP/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"trailing space", "GET / HTTP/1.1 \r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"CR CR LF", "GET / HTTP/1.1\r\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"version without a dot", "GET / HTTP/1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"version in lower case", "GET / http/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"minor above 1,000,000", "GET / HTTP/1.1000001\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"negative major", "GET / HTTP/-1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"empty major", "GET / HTTP/.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"target without scheme or /", "GET a HTTP/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"bad escape in the path", "GET /%zz HTTP/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    {"bad byte in the host", "GET http://a^b/ HTTP/1.1\r\n", "Host: a\r\n\r\n", S::kMalformed},
    // Malformed header blocks.
    {"first field line begins with a space", "GET / HTTP/1.1\r\n Host: a\r\n", "\r\n", S::kMalformed},
    {"first field line begins with a tab", "GET / HTTP/1.1\r\n\tHost: a\r\n", "\r\n", S::kMalformed},
    {"field line without colon", "GET / HTTP/1.1\r\nHost: a\r\nfoo\r\nX", ": y\r\n\r\n", S::kMalformed},
    {"last field line without colon", "GET / HTTP/1.1\r\nfoo\r\n\r", "\n", S::kMalformed},
    // Body framing.
    {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "", S::kMalformed},
    {"Transfer-Encoding chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "",
     S::kMalformed},
    {"Content-Length -1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "", S::kMalformed},
    {"Content-Length 5 and 6", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "",
     S::kMalformed},
    {"HEAD with Content-Length 5", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "", S::kMalformed},
    {"Trailer without chunked", "POST / HTTP/1.1\r\nHost: a\r\nTrailer: X\r\n\r\n", "", S::kMalformed},
    // Malformed wins over the tests with detail, which come later.
    {"malformed before version test", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", "", S::kMalformed},

    // Refusals that carry a detail text.
    {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "", S::kRefused, "missing required Host header"},
    {"OPTIONS * without Host", "OPTIONS * HTTP/1.1\r\n\r\n", "", S::kRefused, "missing required Host header"},
    {"connect in lower case needs Host", "connect / HTTP/1.1\r\n\r\n", "", S::kRefused, "missing required Host header"},
    {"PRI * 2.0 with a field", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", "", S::kRefused, "missing required Host header"},
    {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "", S::kRefused, "unsupported protocol version"},
    {"version 3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", "", S::kRefused, "unsupported protocol version"},
    {"version 2.0 not PRI", "GET * HTTP/2.0\r\n\r\n", "", S::kRefused, "unsupported protocol version"},
    {"PRI 2.0 with a path", "PRI / HTTP/2.0\r\n\r\n", "", S::kRefused, "unsupported protocol version"},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "", S::kRefused, "too many Host headers"},
    {"two Host lines over 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", "", S::kRefused,
     "too many Host headers"},
    {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "", S::kRefused, "malformed Host header"},
    {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "", S::kRefused, "malformed Host header"},
    {"Host with a high byte", "GET / HTTP/1.1\r\nHost: \xC3\xA9\r\n\r\n", "", S::kRefused, "malformed Host header"},
    {"Host before names", "GET / HTTP/1.1\r\nFoo Bar: x\r\nHost: a b\r\n\r\n", "", S::kRefused,
     "malformed Host header"},
    {"name with a space", "GET / HTTP/1.1\r\nHost: a\r\nFoo Bar: x\r\n\r\n", "", S::kRefused, "invalid header name"},
    {"name with a tab before the colon", "GET / HTTP/1.1\r\nHost: a\r\nX\t: x\r\n\r\n", "", S::kRefused,
     "invalid header name"},
    {"name with a high byte", "GET / HTTP/1.1\r\nHost: a\r\nX\xC3\xA9: x\r\n\r\n", "", S::kRefused,
     "invalid header name"},
    {"value with a CR inside", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", "", S::kRefused,
     "invalid header value"},
    {"value with a NUL", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv, "", S::kRefused,
     "invalid header value"},
    {"value with DEL", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", "", S::kRefused, "invalid header value"},
};

// Feeds `input` in pieces of `step` bytes, passing searchFrom back, until a result other than
// kNeedMore; records how many bytes it took.
HeadResult feed(std::string_view input, size_t step, Flags flags, size_t& taken) {
  // searchFrom carries the scan position from one call to the next, as a caller reading from a
  // socket would pass it.
  size_t searchFrom = 0;
  HeadResult r;
  // taken grows by step and is capped at the input's size, so the last piece may be shorter; with
  // empty input, the first call already sees everything.
  for (taken = std::min(step, input.size());; taken = std::min(taken + step, input.size())) {
    r = parse(input.substr(0, taken), flags, searchFrom);
    if (r.status != S::kNeedMore) return r;
    // The resume point must never lie past the bytes the call was given.
    EXPECT_LE(r.searchFrom, taken);
    searchFrom = r.searchFrom;
    // If all input was given and the head is still undecided, kNeedMore is returned with taken
    // equal to the input size.
    if (taken == input.size()) return r;
  }
}

TEST(ParseRequestHead, DecidesEachRow) {
  for (const Row& row : kRows) {
    // decisive and rest are joined; consumed equal to decisive's size shows the rest was left for
    // the next read.
    const HeadResult r = parse(std::string(row.decisive) + std::string(row.rest), row.flags);
    EXPECT_EQ(statusName(r.status), std::string(statusName(row.status))) << row.name;
    // detail is compared for every row, so every status other than a refusal must leave it empty.
    EXPECT_EQ(r.detail, row.detail) << row.name;
    if (row.status == S::kDone) {
      EXPECT_EQ(r.consumed, row.decisive.size()) << row.name;
    }
  }
}

// The server parses every head into a request left over from an earlier one, to keep its memory:
// nothing of the earlier request may show through, whatever the two heads were.
TEST(ParseRequestHead, AReusedRequestEndsAsAFreshOne) {
  // One Request is reused across every pair of heads, as the server does.
  Request reused;
  for (const Row& previous : kRows) {
    // Against each earlier head, three later rows from the start, middle and end of the table give
    // varied fields and statuses.
    for (const Row& row : {kRows[0], kRows[std::size(kRows) / 2], kRows[std::size(kRows) - 1]}) {
      HeadInput in;
      in.buffer = previous.decisive;
      (void)parseRequestHead(in, reused);
      const std::string whole = std::string(row.decisive) + std::string(row.rest);
      in.buffer = whole;
      // The flags are set the same way parse sets them, so the fresh call below sees identical
      // input.
      in.afterPost = row.flags.afterPost;
      in.eof = row.flags.eof || row.flags.allowanceUsedUp || row.flags.connectionFailed;
      in.allowanceUsedUp = row.flags.allowanceUsedUp;
      in.connectionFailed = row.flags.connectionFailed;
      const HeadDecision decision = parseRequestHead(in, reused);
      const HeadResult fresh = parse(whole, row.flags);
      EXPECT_EQ(decision.status, fresh.status) << previous.name << " then " << row.name;
      EXPECT_EQ(decision.consumed, fresh.consumed) << previous.name << " then " << row.name;
      // Request's == compares the whole request, so anything left over from the earlier head fails
      // here.
      EXPECT_TRUE(reused == fresh.request) << previous.name << " then " << row.name;
    }
  }
  // clear must reset every member to its default, including remoteAddr, which none of the parses
  // above sets.
  reused.remoteAddr = "127.0.0.1:1";
  reused.clear();
  EXPECT_TRUE(reused == Request{});
}

// Every prefix shorter than the decisive bytes needs more; every longer one gives the result.
TEST(ParseRequestHead, GrindsEveryRowSplitAtEveryByte) {
  for (const Row& row : kRows) {
    const std::string whole = std::string(row.decisive) + std::string(row.rest);
    // The description of the whole input; every prefix and every resumed call is compared with it.
    const std::string want = describe(parse(whole, row.flags));
    // i runs up to the whole length, so the full input is also compared with itself.
    for (size_t i = 0; i <= whole.size(); ++i) {
      const HeadResult prefix = parse(std::string_view(whole).substr(0, i), row.flags);
      // Until all the decisive bytes are there, the parser must not decide.
      if (i < row.decisive.size()) {
        ASSERT_EQ(prefix.status, S::kNeedMore) << row.name << ", prefix of " << i << " bytes";
        // The second half arrives; the scan resumes where the first call stopped.
        EXPECT_EQ(describe(parse(whole, row.flags, prefix.searchFrom)), want) << row.name << ", split at " << i;
      } else {
        // Once the decisive bytes are all there, no part of rest may change the result.
        EXPECT_EQ(describe(prefix), want) << row.name << ", prefix of " << i << " bytes";
      }
    }
  }
}

TEST(ParseRequestHead, GrindsEveryRowInSmallPieces) {
  for (const Row& row : kRows) {
    const std::string whole = std::string(row.decisive) + std::string(row.rest);
    const std::string want = describe(parse(whole, row.flags));
    // The step sizes run from one byte to 64, so the heads are split at varied places.
    for (size_t step : {1, 2, 3, 5, 7, 16, 64}) {
      size_t taken = 0;
      const HeadResult r = feed(whole, step, row.flags, taken);
      EXPECT_EQ(describe(r), want) << row.name << ", pieces of " << step;
      // Only one-byte pieces stop exactly where the result is decided; larger pieces may overshoot
      // by up to step - 1 bytes.
      if (step == 1) {
        EXPECT_EQ(taken, row.decisive.size()) << row.name << ", decided after";
      }
    }
  }
}

// Resuming at searchFrom is only a shortcut: on heads pieced together from fragments of the grammar,
// feeding byte by byte with searchFrom passed back gives at every length what a fresh call gives.
TEST(ParseRequestHead, ResumingGivesWhatAFreshCallGives) {
  // Fragments of request-line and field syntax, some of them malformed. The space and CRLF entries
  // appear twice, so they are drawn twice as often.
  const std::string_view fragments[] = {
      "GET", "POST", "PRI", " ", " ", "/", "*", "/a%2F", "%z", "http://h", "HTTP/1.1", "HTTP/1.0", "HTTP/2.0",
      "\r\n", "\r\n", "\n", "\r", "Host: a", "Host:", "X: y", "X", ":", " v", "\t", "Content-Length: 1",
      "\r\n\r\n", "Transfer-Encoding: chunked", "a"};
  // A fixed seed and a linear congruential step give the same inputs on every run, so a failure
  // can be reproduced; 15 bits above the low 16 are kept from each step.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 400; ++round) {
    std::string input;
    // Even rounds start with a valid request line, about a third of them without Host, so the
    // fragments often land in the header block.
    if (round % 2 == 0) input = next() % 3 == 0 ? "GET / HTTP/1.1\r\n" : "GET / HTTP/1.1\r\nHost: a\r\n";
    // Between 1 and 14 fragments per input.
    const int count = 1 + static_cast<int>(next() % 14);
    for (int i = 0; i < count; ++i) input += fragments[next() % std::size(fragments)];
    // Every third round treats the input as following a POST.
    const Flags flags{.afterPost = round % 3 == 0};
    size_t searchFrom = 0;
    // Grows the prefix one byte at a time from empty, passing searchFrom back, and checks each
    // step against a call that scans from the start; searchFrom itself must agree as well.
    for (size_t n = 0; n <= input.size(); ++n) {
      const std::string_view prefix = std::string_view(input).substr(0, n);
      const HeadResult resumed = parse(prefix, flags, searchFrom);
      const HeadResult fresh = parse(prefix, flags);
      ASSERT_EQ(describe(resumed), describe(fresh)) << "input: " << input << ", length " << n;
      ASSERT_EQ(resumed.searchFrom, fresh.searchFrom) << "input: " << input << ", length " << n;
      // Stops at the first decision, since a caller would not feed longer prefixes after one.
      if (resumed.status != S::kNeedMore) break;
      searchFrom = resumed.searchFrom;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Heads that meet the end of input. Every strict prefix without eof needs more.

struct EndRow {
  const char* name;
  std::string_view input;
  Flags flags;
  HeadStatus status;
  std::string_view detail = {};
};

// Each of these sets one end signal; parse adds eof to the other two.
constexpr Flags kEof{.eof = true};
constexpr Flags kFailed{.connectionFailed = true};
constexpr Flags kUsedUp{.allowanceUsedUp = true};

// Plain end of input inside a head is malformed, while a failed connection ends silently. A spent
// allowance gives kTooLarge and beats both a reset and a bad request line, but a whole head is
// still decided as usual. Stray bytes after a POST followed by the end count as nothing sent.
const EndRow kEndRows[] = {
    {"nothing sent", "", kEof, S::kSilentEnd},
    {"reset before anything", "", kFailed, S::kSilentEnd},
    {"stray CRLF after POST, then the end", "\r\n", {.afterPost = true, .eof = true}, S::kSilentEnd},
    {"4 stray bytes after POST, then the end", "\r\n\r\n", {.afterPost = true, .eof = true}, S::kSilentEnd},
    {"end inside the header block", "GET / HTTP/1.1\r\nHost: a\r\n", kEof, S::kMalformed},
    {"end after the request line", "GET / HTTP/1.1\r\n", kEof, S::kMalformed},
    {"end inside the request line", "GET / HTTP/1.1", kEof, S::kMalformed},
    {"end inside the method", "GET", kEof, S::kMalformed},
    {"end after a lone CR", "GET / HTTP/1.1\r\nHost: a\r\n\r", kEof, S::kMalformed},
    {"end inside a continuation", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n ", kEof, S::kMalformed},
    {"reset inside the header block", "GET / HTTP/1.1\r\nHost: a\r\n", kFailed, S::kSilentEnd},
    {"reset inside the request line", "GET / HTTP/1.1", kFailed, S::kSilentEnd},
    {"allowance used up in the header block", "GET / HTTP/1.1\r\nHost: a\r\nX: aaaa", kUsedUp, S::kTooLarge},
    {"allowance used up in the request line", "GET /aaaa", kUsedUp, S::kTooLarge},
    {"allowance used up beats a reset", "GET / HTTP/1.1\r\n", {.allowanceUsedUp = true, .connectionFailed = true},
     S::kTooLarge},
    {"allowance used up after a bad request line", "BAD\r\n", kUsedUp, S::kTooLarge},
    {"allowance used up after a whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kUsedUp, S::kDone},
    {"allowance used up after a refused head", "GET / HTTP/1.1\r\n\r\n", kUsedUp, S::kRefused,
     "missing required Host header"},
    {"whole head, then the end", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kEof, S::kDone},
    {"whole head, then a reset", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kFailed, S::kDone},
};

TEST(ParseRequestHead, MeetsTheEndOfInput) {
  for (const EndRow& row : kEndRows) {
    const HeadResult r = parse(row.input, row.flags);
    EXPECT_EQ(statusName(r.status), std::string(statusName(row.status))) << row.name;
    EXPECT_EQ(r.detail, row.detail) << row.name;
    if (row.status == S::kDone) {
      // A whole head consumes all of the input, even with an end flag set.
      EXPECT_EQ(r.consumed, row.input.size()) << row.name;
    }

    Flags open = row.flags;
    // Keeps afterPost but clears every end signal, so no strict prefix can be decided yet.
    open.eof = open.allowanceUsedUp = open.connectionFailed = false;
    for (size_t i = 0; i < row.input.size(); ++i) {
      const HeadResult prefix = parse(row.input.substr(0, i), open);
      EXPECT_EQ(prefix.status, S::kNeedMore) << row.name << ", prefix of " << i << " bytes";
      // Resuming from the prefix's searchFrom with the end flags must reach the same result as a
      // fresh call.
      EXPECT_EQ(describe(parse(row.input, row.flags, prefix.searchFrom)), describe(r)) << row.name << ", split at " << i;
    }
  }
}

TEST(ParseRequestHead, WaitsForFourBytesAfterPost) {
  // None of these buffers can be decided yet after a POST.
  for (std::string_view buffer : {"", "\r", "\r\n", "\r\nG"}) {
    EXPECT_EQ(parse(buffer, kAfterPost).status, S::kNeedMore) << buffer.size() << " bytes";
  }
  // Only the first 4 bytes are looked at; the fifth is the request line's (empty) line.
  EXPECT_EQ(parse("\r\n\r\n\nGET / HTTP/1.0\r\n\r\n", kAfterPost).status, S::kMalformed);
  // Without the preceding POST nothing is skipped.
  EXPECT_EQ(parse("\r\nGET / HTTP/1.0\r\n\r\n").status, S::kMalformed);
  // 20 bytes are consumed: 2 stray bytes plus the 18-byte head, which is 14 bytes of request line
  // and two CRLFs.
  const HeadResult r = parse("\r\nGET / HTTP/1.0\r\n\r\n", kAfterPost);
  ASSERT_EQ(r.status, S::kDone);
  EXPECT_EQ(r.consumed, 20u);
}

// ---------------------------------------------------------------------------------------------
// The head limit.

std::string headOfSize(size_t size) {
  // start is 28 bytes and end is 4, so the value gets size - 32 bytes of 'a' and the head is
  // exactly size bytes long; size must be at least 32.
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(ParseRequestHead, AcceptsAMillionByteHeadReadIn4096BytePieces) {
  // No allowance flag is set, so only the head's own bytes decide it, even across 4096-byte
  // pieces.
  const std::string head = headOfSize(1000000);
  size_t taken = 0;
  const HeadResult r = feed(head, 4096, {}, taken);
  ASSERT_EQ(r.status, S::kDone);
  EXPECT_EQ(r.consumed, head.size());
  // The value is exactly the 1000000 - 32 filler bytes that headOfSize put in.
  EXPECT_EQ(r.request.header.get("X"), std::string(1000000 - 32, 'a'));
}

TEST(ParseRequestHead, GivesTooLargeWhenTheLimitEndsTheHead) {
  // One byte longer than the limit, so the first kHeadLimit bytes lack the final line feed.
  const std::string head = headOfSize(kHeadLimit + 1);
  const std::string_view read = std::string_view(head).substr(0, kHeadLimit);
  size_t taken = 0;
  // Without an end signal, the cut head is only undecided; the caller's allowanceUsedUp on the
  // next line is what turns it into kTooLarge.
  EXPECT_EQ(feed(read, 4096, {}, taken).status, S::kNeedMore);
  EXPECT_EQ(parse(read, kUsedUp).status, S::kTooLarge);
  // A head that fits exactly is accepted even though the allowance is used up.
  EXPECT_EQ(parse(headOfSize(kHeadLimit), kUsedUp).status, S::kDone);
}

TEST(ParseRequestHead, ReadsALongRequestLineInPieces) {
  // The target alone is 500001 bytes, far more than one 4096-byte piece, so the request line spans
  // many calls.
  const std::string head = "GET /" + std::string(500000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  size_t taken = 0;
  const HeadResult r = feed(head, 4096, {}, taken);
  ASSERT_EQ(r.status, S::kDone);
  // A leading '/' plus the 500000 'a' bytes.
  EXPECT_EQ(r.request.url.path.size(), 500001u);
}

// ---------------------------------------------------------------------------------------------
// What an accepted head gives.

Request accept(std::string_view head, Flags flags = {}) {
  // Any status other than kDone fails the calling test, and the request is returned either way.
  const HeadResult r = parse(head, flags);
  EXPECT_EQ(r.status, S::kDone) << head;
  return r.request;
}

// Same "Name: value" rendering as describe uses, as a list for direct comparison.
std::vector<std::string> fieldLines(const Request& r) {
  std::vector<std::string> out;
  for (const Field& f : r.header.entries()) out.push_back(f.name + ": " + f.value);
  return out;
}

using Lines = std::vector<std::string>;

TEST(ParseRequestHead, FillsTheRequest) {
  // Host is taken out of the header into host, other names get canonical case, repeated names are
  // kept in order, and Expect stays an ordinary field.
  const Request r = accept(
      "GET /a%2Fb?x=1 HTTP/1.1\r\n"
      "host: example.com:9000\r\n"
      "content-type: text/plain\r\n"
      "x-multi: 1\r\n"
      "X-MULTI: 2\r\n"
      "Expect: 100-continue\r\n"
      "\r\n");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%2Fb?x=1");
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.major, 1);
  EXPECT_EQ(r.minor, 1);
  // path decodes %2F into a slash, while rawPath keeps the escaped form.
  EXPECT_EQ(r.url.path, "/a/b");
  EXPECT_EQ(r.url.rawPath, "/a%2Fb");
  EXPECT_EQ(r.url.rawQuery, "x=1");
  EXPECT_EQ(r.host, "example.com:9000");
  EXPECT_EQ(fieldLines(r), (Lines{"Content-Type: text/plain", "X-Multi: 1", "X-Multi: 2", "Expect: 100-continue"}));
  EXPECT_EQ(r.body, BodyKind::kNone);
  EXPECT_FALSE(r.closeWish);
  EXPECT_FALSE(r.wantsClose);
  EXPECT_FALSE(r.wantsKeepAlive);
  EXPECT_FALSE(r.http2Preface);
  // remoteAddr is left empty by parsing.
  EXPECT_TRUE(r.remoteAddr.empty());
}

TEST(ParseRequestHead, TakesTheHostFromAnAbsoluteTarget) {
  // The absolute target's authority becomes host, with its case kept, in place of the Host field.
  // The scheme is lowered, and Host is still removed from the header.
  const Request r = accept("GET HTTP://Example.COM:8080/x HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(r.host, "Example.COM:8080");
  EXPECT_EQ(r.url.scheme, "http");
  EXPECT_FALSE(r.header.has("Host"));
  EXPECT_EQ(accept("GET / HTTP/1.1\r\nHost:\r\n\r\n").host, "");
  // For CONNECT, the target itself is the authority.
  EXPECT_EQ(accept("CONNECT h:443 HTTP/1.1\r\nHost: x\r\n\r\n").host, "h:443");
}

TEST(ParseRequestHead, ReadsFieldLines) {
  struct Case {
    const char* name;
    std::string_view block;
    Lines fields;
  } cases[] = {
      {"continuations joined by one space", "X: a\r\n b \r\n\tc\r\n", {"X: a b c"}},
      {"continued fields among plain ones", "X: a\r\n b\r\nY: c\r\nZ: d\r\n e\r\n", {"X: a b", "Y: c", "Z: d e"}},
      {"white-space-only continuation", "X: a\r\n  \r\n", {"X: a"}},
      {"continuation of an empty value", "X:\r\n b\r\n", {"X: b"}},
      {"colon in a continuation", "foo\r\n :bar\r\n", {"Foo: bar"}},
      {"spaces before the colon dropped", "X  : v\r\n", {"X: v"}},
      {"white space after the colon dropped", "X:\t  v  \t\r\n", {"X: v"}},
      {"second colon stays in the value", "X: a:b\r\n", {"X: a:b"}},
      {"empty name skipped", ": v\r\nY: w\r\n", {"Y: w"}},
      {"canonical names", "content-LENGTH: 0\r\nx-a-b: 1\r\n", {"Content-Length: 0", "X-A-B: 1"}},
      {"arrival order", "B: 1\r\nA: 2\r\nB: 3\r\n", {"B: 1", "A: 2", "B: 3"}},
      {"empty value", "X:\r\n", {"X: "}},
  };
  // Each block follows an HTTP/1.0 request line, which needs no Host, and ends with the empty
  // line.
  for (const Case& c : cases) {
    const Request r = accept("GET / HTTP/1.0\r\n" + std::string(c.block) + "\r\n");
    EXPECT_EQ(fieldLines(r), c.fields) << c.name;
  }
}

// closeWish finds "close" as a list element in any Connection line, in any case. For 1.0 it is on
// by default unless some line lists keep-alive. wantsClose and wantsKeepAlive look only at the
// first Connection line, and wantsClose also finds "close" as a space-separated word, as "close x"
// shows. An unreadable element does not hide a later "close".
TEST(ParseRequestHead, WorksOutConnectionWishes) {
  struct Case {
    std::string_view version;
    std::string_view fields;
    bool closeWish, wantsClose, wantsKeepAlive;
  } cases[] = {
      {"HTTP/1.1", "", false, false, false},
      {"HTTP/1.1", "Connection: close\r\n", true, true, false},
      {"HTTP/1.1", "Connection: Keep-Alive, CLOSE\r\n", true, true, false},
      {"HTTP/1.1", "Connection: x\r\nConnection: close\r\n", true, false, false},  // every line counts
      {"HTTP/1.1", "CONNECTION: x\r\nconnection: close\r\n", true, false, false},  // in any case
      {"HTTP/1.1", "Connection: keep-alive\r\n", false, false, false},
      {"HTTP/1.1", "Connection: closed\r\n", false, false, false},
      {"HTTP/1.1", "Connection: close x\r\n", false, true, false},  // listed vs held
      {"HTTP/1.1", "Connection: \xC3\xA9, close\r\n", true, true, false},
      {"HTTP/1.0", "", true, false, false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false, false, true},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", false, false, true},
      {"HTTP/1.0", "Connection: x\r\nConnection: keep-alive\r\n", false, false, false},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", true, true, true},
      {"HTTP/1.2", "", false, false, false},
  };
  for (const Case& c : cases) {
    // Every case has a Host line, so 1.0 and 1.1 heads are both accepted.
    const Request r = accept("GET / " + std::string(c.version) + "\r\nHost: a\r\n" + std::string(c.fields) + "\r\n");
    const std::string name = std::string(c.version) + " " + std::string(c.fields);
    EXPECT_EQ(r.closeWish, c.closeWish) << name;
    EXPECT_EQ(r.wantsClose, c.wantsClose) << name;
    EXPECT_EQ(r.wantsKeepAlive, c.wantsKeepAlive) << name;
  }
}

// Content-Length may carry a sign, must fit in int64_t, and equal copies become one. chunked must
// be the only coding, though identity ends the walk. Transfer-Encoding is removed below 1.1. HEAD
// allows only a length of exactly 0. Trailer needs chunked and may not name framing fields.
TEST(ParseRequestHead, FramesTheBody) {
  struct Case {
    const char* name;
    std::string_view requestLine;
    std::string_view fields;
    bool ok;
    BodyKind body = BodyKind::kNone;
    int64_t length = 0;
    Lines remaining = {};  // what is left of Content-Length, Transfer-Encoding and Trailer
    // Trailer names in canonical case, each listed once, with empty elements skipped.
    Lines trailers = {};
  } cases[] = {
      {"no framing fields", "POST / HTTP/1.1", "", true},
      {"length", "POST / HTTP/1.1", "Content-Length: 5\r\n", true, BodyKind::kLength, 5, {"Content-Length: 5"}},
      {"length 0", "POST / HTTP/1.1", "Content-Length: 0\r\n", true, BodyKind::kNone, 0, {"Content-Length: 0"}},
      {"length with a sign", "POST / HTTP/1.1", "Content-Length: +7\r\n", true, BodyKind::kLength, 7,
       {"Content-Length: +7"}},
      {"largest length", "POST / HTTP/1.1", "Content-Length: 9223372036854775807\r\n", true, BodyKind::kLength,
       INT64_MAX, {"Content-Length: 9223372036854775807"}},
      {"length past 64 bits", "POST / HTTP/1.1", "Content-Length: 9223372036854775808\r\n", false},
      {"length -1", "POST / HTTP/1.1", "Content-Length: -1\r\n", false},
      {"length without digits", "POST / HTTP/1.1", "Content-Length: +\r\n", false},
      {"length 1 2", "POST / HTTP/1.1", "Content-Length: 1 2\r\n", false},
      {"empty length removed", "POST / HTTP/1.1", "Content-Length:\r\n", true},
      {"two equal lengths made one", "POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 5\r\n", true,
       BodyKind::kLength, 5, {"Content-Length: 5"}},
      {"two lengths equal after trimming", "POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 5\xC2\xA0\r\n",
       true, BodyKind::kLength, 5, {"Content-Length: 5"}},
      {"two different lengths", "POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", false},
      {"two empty lengths", "POST / HTTP/1.1", "Content-Length:\r\nContent-Length:\r\n", true},
      {"chunked", "POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n", true, BodyKind::kChunked},
      {"chunked removes every length", "POST / HTTP/1.1",
       "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n", true, BodyKind::kChunked},
      {"chunked in capitals with white space", "POST / HTTP/1.1", "Transfer-Encoding:  CHUNKED \xE2\x80\x83\r\n", true,
       BodyKind::kChunked},
      {"chunked with a Kelvin sign", "POST / HTTP/1.1", "Transfer-Encoding: chun\xE2\x84\xAA" "ed\r\n", true,
       BodyKind::kChunked},
      {"identity ends the walk", "POST / HTTP/1.1", "Transfer-Encoding: identity, gzip\r\n", true},
      {"chunked then identity", "POST / HTTP/1.1", "Transfer-Encoding: chunked, identity, gzip\r\n", true,
       BodyKind::kChunked},
      {"only the first line counts", "POST / HTTP/1.1", "Transfer-Encoding: identity\r\nTransfer-Encoding: gzip\r\n",
       true},
      {"gzip", "POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n", false},
      {"gzip then chunked", "POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"empty element", "POST / HTTP/1.1", "Transfer-Encoding: chunked,\r\n", false},
      {"empty coding", "POST / HTTP/1.1", "Transfer-Encoding:\r\n", false},
      {"chunked twice", "POST / HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding ignored below 1.1", "POST / HTTP/1.0", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
       true, BodyKind::kLength, 3, {"Content-Length: 3"}},
      {"gzip ignored below 1.1", "POST / HTTP/1.0", "Transfer-Encoding: gzip\r\n", true},
      {"HEAD with length 0", "HEAD / HTTP/1.1", "Content-Length: 0\r\n", true, BodyKind::kNone, 0,
       {"Content-Length: 0"}},
      {"HEAD with two lengths 0", "HEAD / HTTP/1.1", "Content-Length: 0\r\nContent-Length: 0\r\n", true,
       BodyKind::kNone, 0, {"Content-Length: 0"}},
      {"HEAD with length 5", "HEAD / HTTP/1.1", "Content-Length: 5\r\n", false},
      {"HEAD with length 00", "HEAD / HTTP/1.1", "Content-Length: 00\r\n", false},
      {"HEAD with an empty length", "HEAD / HTTP/1.1", "Content-Length:\r\n", false},
      {"HEAD with chunked has no body", "HEAD / HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true},
      {"GET with a length", "GET / HTTP/1.1", "Content-Length: 2\r\n", true, BodyKind::kLength, 2,
       {"Content-Length: 2"}},
      {"trailers with chunked", "POST / HTTP/1.1",
       "Transfer-Encoding: chunked\r\nTrailer: x-a, ,X-B\r\nTrailer: x-a\r\n", true, BodyKind::kChunked, 0, {},
       {"X-A", "X-B"}},
      {"empty Trailer without chunked", "POST / HTTP/1.1", "Trailer: , \r\n", true},
      {"Trailer without chunked", "POST / HTTP/1.1", "Trailer: X\r\n", false},
      {"Trailer naming Content-Length", "POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nTrailer: content-length\r\n",
       false},
      {"Trailer naming Trailer", "POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nTrailer: Trailer\r\n", false},
      {"Trailer naming Transfer-Encoding", "POST / HTTP/1.1",
       "Transfer-Encoding: chunked\r\nTrailer: transfer-encoding\r\n", false},
  };
  for (const Case& c : cases) {
    // Host is added to every case and removed by the parser, so remaining lists only the framing
    // fields left behind.
    const std::string head = std::string(c.requestLine) + "\r\nHost: a\r\n" + std::string(c.fields) + "\r\n";
    const HeadResult r = parse(head);
    // Failed framing gives kMalformed, never a refusal with a detail.
    if (!c.ok) {
      EXPECT_EQ(r.status, S::kMalformed) << c.name;
      continue;
    }
    ASSERT_EQ(r.status, S::kDone) << c.name;
    EXPECT_EQ(bodyName(r.request.body), std::string(bodyName(c.body))) << c.name;
    EXPECT_EQ(r.request.contentLength, c.length) << c.name;
    EXPECT_EQ(fieldLines(r.request), c.remaining) << c.name;
    EXPECT_EQ(r.request.trailers, c.trailers) << c.name;
  }
}

TEST(ParseRequestHead, ReadsTheHttp2PrefaceAsARequestWithoutFields) {
  // 18 bytes are consumed: the 14-byte request line and two CRLFs. "SM\r\n\r\n" stays in the
  // buffer for the caller.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const HeadResult r = parse(preface);
  ASSERT_EQ(r.status, S::kDone);
  EXPECT_EQ(r.consumed, 18u);
  EXPECT_TRUE(r.request.http2Preface);
  // A preface marks the connection to close and leaves the body undetermined.
  EXPECT_TRUE(r.request.closeWish);
  EXPECT_EQ(r.request.body, BodyKind::kUndetermined);
  EXPECT_EQ(r.request.major, 2);
  EXPECT_EQ(r.request.minor, 0);
  EXPECT_EQ(r.request.url.path, "*");

  // A field removed by the framing leaves the head without fields: still the preface.
  const HeadResult framed = parse("PRI * HTTP/2.0\r\nTransfer-Encoding: identity\r\n\r\n");
  ASSERT_EQ(framed.status, S::kDone);
  EXPECT_TRUE(framed.request.http2Preface);

  // A Host field makes PRI an ordinary 2.0 request, accepted without the preface marks.
  const HeadResult withHost = parse("PRI * HTTP/2.0\r\nHost: a\r\n\r\n");
  ASSERT_EQ(withHost.status, S::kDone);
  EXPECT_FALSE(withHost.request.http2Preface);
  EXPECT_FALSE(withHost.request.closeWish);
}

TEST(ParseRequestHead, KeepsWhatWasParsedOfARefusedHead) {
  // The request line was read before the bad name was met, so method and path stay in the refused
  // request.
  const HeadResult r = parse("GET /x HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n");
  ASSERT_EQ(r.status, S::kRefused);
  EXPECT_EQ(r.detail, "invalid header name");
  EXPECT_EQ(r.request.method, "GET");
  EXPECT_EQ(r.request.url.path, "/x");
}

}  // namespace
}  // namespace http
