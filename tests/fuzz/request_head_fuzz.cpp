// The request head parser fed the same bytes whole and in pieces. A connection hands it whatever
// the socket gave, so a decision may never depend on where the reads happened to end.
//
// Input: byte 0 holds the flags (bit 0: the previous request was a POST; bits 1-2: how the input
// ends: open, eof, allowance used up, connection failed), byte 1 seeds the split points, the rest
// is the head.
#include <string_view>
#include <vector>

#include "platform/http/request_head.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using http::HeadInput;
using http::HeadResult;
using http::HeadStatus;

bool sameUrl(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.hasUser == b.hasUser && a.username == b.username &&
         a.hasPassword == b.hasPassword && a.password == b.password && a.host == b.host && a.path == b.path &&
         a.rawPath == b.rawPath && a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery;
}

bool sameFields(const http::HeaderFields& a, const http::HeaderFields& b) {
  if (a.entries().size() != b.entries().size()) return false;
  for (size_t i = 0; i < a.entries().size(); ++i) {
    if (a.entries()[i].name != b.entries()[i].name || a.entries()[i].value != b.entries()[i].value) return false;
  }
  return true;
}

bool sameRequest(const http::Request& a, const http::Request& b) {
  return a.method == b.method && a.target == b.target && a.proto == b.proto && a.major == b.major &&
         a.minor == b.minor && sameUrl(a.url, b.url) && a.host == b.host && sameFields(a.header, b.header) &&
         a.body == b.body && a.contentLength == b.contentLength && a.trailers == b.trailers &&
         a.closeWish == b.closeWish && a.wantsClose == b.wantsClose && a.wantsKeepAlive == b.wantsKeepAlive &&
         a.http2Preface == b.http2Preface;
}

// The decision and everything it carries; searchFrom is the parser's own bookkeeping.
bool sameDecision(const HeadResult& a, const HeadResult& b) {
  if (a.status != b.status) return false;
  switch (a.status) {
    case HeadStatus::kDone:
      return a.consumed == b.consumed && sameRequest(a.request, b.request);
    case HeadStatus::kRefused:
      return a.detail == b.detail;
    default:
      return true;
  }
}

void checkShape(const HeadInput& in, const HeadResult& r) {
  const bool ended = in.eof || in.allowanceUsedUp || in.connectionFailed;
  fuzz::require(!(ended && r.status == HeadStatus::kNeedMore), "no kNeedMore once the input has ended");
  fuzz::require(r.status != HeadStatus::kNeedMore || r.searchFrom <= in.buffer.size(), "searchFrom within the buffer");
  fuzz::require(r.status != HeadStatus::kDone || (r.consumed > 0 && r.consumed <= in.buffer.size()),
                "a done head lies within the buffer");
  fuzz::require(r.status != HeadStatus::kRefused || !r.detail.empty(), "a refusal carries its detail");
}

// What every accepted head promises the connection and the handlers.
void checkDone(const http::Request& r) {
  const http::HeaderFields& h = r.header;
  fuzz::require(!h.has("Host") && !h.has("Transfer-Encoding") && !h.has("Trailer"),
                "Host, Transfer-Encoding and Trailer are taken out of the fields");
  fuzz::require(h.count("Content-Length") <= 1, "Content-Length occurs at most once");
  fuzz::require(r.body != http::BodyKind::kLength || r.contentLength > 0, "a length body has bytes");
  fuzz::require(r.body != http::BodyKind::kChunked || !h.has("Content-Length"), "a chunked body has no length");
  fuzz::require(r.method != "HEAD" || r.body == http::BodyKind::kNone, "HEAD has no body");
  fuzz::require((r.body == http::BodyKind::kUndetermined) == r.http2Preface, "only the preface leaves the body open");
  fuzz::require(r.major == 1 || r.http2Preface, "only HTTP/1.x is accepted, and the preface");
  fuzz::require(!r.wantsKeepAlive || (r.major == 1 && r.minor == 0), "keep-alive is asked for by HTTP/1.0 only");
}

HeadResult parse(HeadInput in) {
  HeadResult r = http::parseRequestHead(in);
  checkShape(in, r);
  if (r.status == HeadStatus::kDone) checkDone(r.request);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  fuzz::SplitMix random(data[1] * 0x100000001ull + size);
  const std::string_view buffer = fuzz::asText(data + 2, size - 2);

  HeadInput open;
  open.afterPost = (flags & 1) != 0;
  HeadInput ended = open;
  switch ((flags >> 1) & 3) {
    case 1: ended.eof = true; break;
    case 2: ended.allowanceUsedUp = true; break;
    case 3: ended.connectionFailed = true; break;
    default: break;
  }

  HeadInput whole = ended;
  whole.buffer = buffer;
  const HeadResult expected = parse(whole);

  // The same bytes arriving in pieces, searchFrom passed back as a connection does. A decision
  // taken early must be the one the whole input gives, and every call must agree with a fresh one.
  HeadInput piece = open;
  size_t length = 0;
  while (length < buffer.size()) {
    length += 1 + random.below(buffer.size() - length);
    piece.buffer = buffer.substr(0, length);
    const HeadResult resumed = parse(piece);
    HeadInput fresh = piece;
    fresh.searchFrom = 0;
    const HeadResult direct = parse(fresh);
    fuzz::require(sameDecision(resumed, direct), "a resumed scan decides as a fresh one");
    if (resumed.status != HeadStatus::kNeedMore) {
      HeadInput openWhole = open;
      openWhole.buffer = buffer;
      fuzz::require(sameDecision(resumed, parse(openWhole)), "an early decision stands when more bytes follow");
      if (resumed.status == HeadStatus::kDone) {
        HeadInput exact = open;
        exact.buffer = buffer.substr(0, resumed.consumed);
        fuzz::require(sameDecision(resumed, parse(exact)), "the consumed bytes alone give the same head");
      }
      return 0;
    }
    piece.searchFrom = resumed.searchFrom;
  }

  // No decision on open input: ending it now must give what the whole input gave.
  HeadInput last = ended;
  last.buffer = buffer;
  last.searchFrom = piece.searchFrom;
  fuzz::require(sameDecision(parse(last), expected), "the input fed in pieces ends as the whole input");
  return 0;
}
