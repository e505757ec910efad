// The sans-I/O request head parser: the request line, the header block and the framing of the
// request body. It takes the bytes received so far and says whether the head is complete,
// refused, or needs more bytes; it never reads a socket and keeps no state between calls.
//
//   [stray CR/LF after POST, at most 4 bytes]
//   method SP target SP version CRLF          (a lone LF ends a line too; one CR before it is dropped)
//   *( field-name [spaces] ":" OWS value CRLF *( (SP / HTAB) continuation CRLF ) )
//   CRLF
//
// The decisions are taken in the order listed on readWhole (request_head.cpp), each as soon as the
// bytes that it needs have arrived: a bad request line is refused once its line feed is there, a
// field line without ":" once the first byte of the line after it shows that no continuation
// follows, and everything else once the empty line ends the head.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/request.h"

namespace http {

// At most this many bytes are read from the connection while one request head is read.
inline constexpr size_t kHeadLimit = 1048576 + 4096;
// After a "POST" request, up to this many leading carriage returns and line feeds are skipped.
inline constexpr size_t kPostStrayBytes = 4;

enum class HeadStatus {
  // The head is not complete yet: read more bytes and call again with the same buffer grown and
  // HeadResult::searchFrom passed back. Never given when HeadInput::eof is set.
  kNeedMore,
  // A whole head was read and accepted: `request` is filled and `consumed` bytes of the buffer hold
  // the head; the body (if any) and any further request follow.
  kDone,
  // Close the connection without an answer and log nothing: the connection ended before the first
  // byte of a request line, or reading failed (connectionFailed) before the head was complete.
  kSilentEnd,
  // Answer "400 Bad Request" without detail and close at once.
  kMalformed,
  // The head limit was reached before the head could be read: answer
  // "431 Request Header Fields Too Large" and close with the linger.
  kTooLarge,
  // The head was read, but is refused with "400 Bad Request: " + detail; close at once.
  kRefused,
};

struct HeadInput {
  // Bytes received for this head so far, from the start of the request (after the previous
  // request's bytes).
  std::string_view buffer;
  // No further byte will arrive: the peer ended the connection, a read failed, or the allowance is
  // used up.
  bool eof = false;
  // eof because the head limit was reached (gives kTooLarge when the head fails).
  bool allowanceUsedUp = false;
  // eof because reading reported a failure of the connection (a reset): silent end.
  bool connectionFailed = false;
  // The previous request on this connection had the method exactly "POST".
  bool afterPost = false;
  // The HeadResult::searchFrom of the previous kNeedMore for this head, 0 at first. Offset before
  // which the caller already knows the head does not end (for O(n) incremental parsing); the parser
  // resumes its scan there. A value that did not come from this head's previous call misleads it.
  size_t searchFrom = 0;
};

struct HeadDecision {
  HeadStatus status = HeadStatus::kNeedMore;
  // kDone: bytes of buffer taken by the head, including skipped stray CR/LF after POST.
  size_t consumed = 0;
  // kNeedMore: pass back on the next call.
  size_t searchFrom = 0;
  // kRefused: "unsupported protocol version", "missing required Host header", "too many Host
  // headers", "malformed Host header", "invalid header name", "invalid header value".
  std::string_view detail;
};

struct HeadResult : HeadDecision {
  // kDone; with any other status, as far as it was parsed. remoteAddr is left to the caller.
  Request request;
};

// Reads one request head from `in.buffer` into `request`, which is cleared first: a request
// reused from one head to the next keeps the memory of its strings and lists. Pure: the same
// input gives the same decision and the same request.
[[nodiscard]] HeadDecision parseRequestHead(const HeadInput& in, Request& request);
// The same into a request of the result's own.
[[nodiscard]] HeadResult parseRequestHead(const HeadInput& in);

}  // namespace http
