// Incremental decoder of a request body in chunked transfer coding (RFC 7230, section 4.1). The
// server reads such bodies only to throw them away, so the decoder counts the payload bytes and
// never keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Accepted grammar:
//   chunked-body = *chunk last-chunk trailer-section line-end
//   chunk        = size-line data CRLF            (data: exactly `size` bytes; then exactly CR LF)
//   last-chunk   = size-line with size 0
//   size-line    = 1*HEXDIG *(SP / HTAB) [ ";" extension ] *(SP / HTAB) line-end
//   line-end     = [CR] LF                        (a bare LF also ends a line; a CR elsewhere is an error)
//   trailer-section = *( field-line line-end )    (up to the first empty line)
// A size line, its line end included, may hold at most kMaxSizeLineBytes bytes; an extension may
// hold any bytes but control bytes other than tab. A size beyond 63 bits (more than INT64_MAX) is
// an error; leading zeros are allowed. A trailer field line is "name: value" with a token name
// (spaces or tabs may stand before the colon) and field-value bytes, or a continuation line that
// begins with a space or tab after a field line. The trailer section, from the byte after the
// last-chunk line through its closing empty line, may hold at most kMaxTrailerBytes bytes.
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxSizeLineBytes = 4096;
  static constexpr size_t kMaxTrailerBytes = 4096;

  enum class State {
    kNeedMore,  // the body is not finished: feed the rest of `in` (if any was left) and then more
    kDone,      // the body ended; the bytes of `in` after `consumed` belong to the next request
    kError,     // malformed; the connection's further bytes cannot be trusted
  };
  struct Step {
    size_t consumed;   // bytes of `in` taken (with kError: up to and including the offending byte)
    uint64_t payload;  // payload (chunk data) bytes among them
    State state;
  };

  // Takes bytes from `in` up to the end of the body and counts the body's payload bytes. Framing
  // is taken as far as `in` goes, but no payload byte beyond `maxPayload` is taken in this call:
  // when `maxPayload` payload bytes have been counted, the call stops before the next payload
  // byte with kNeedMore (so that consumed < in.size() tells the caller it stopped for the limit).
  // Once kDone or kError has been returned, every further call returns {0, 0, that state}.
  Step feed(std::string_view in, uint64_t maxPayload);

  State state() const { return done_ ? State::kDone : error_ ? State::kError : State::kNeedMore; }

 private:
  enum class Phase {
    kSizeDigits,     // at least zero hex digits of the size read
    kSizeSpace,      // spaces/tabs after the digits
    kExtension,      // after ";"
    kSizeCr,         // CR of the size line read; LF expected
    kData,           // `remaining_` payload bytes to go
    kDataCr,         // CR after the data expected
    kDataLf,         // LF after the data expected
    kTrailerStart,   // at the start of a trailer line (or of the closing empty line)
    kTrailerName,    // within a field name
    kTrailerNameSpace,  // spaces/tabs after the name, before ":"
    kTrailerValue,   // within a field value or a continuation line
    kTrailerCr,      // CR of a trailer line read; LF expected
    kEndLf,          // CR of the closing empty line read; LF expected
  };

  void fail() { error_ = true; }
  void endSizeLine();

  Phase phase_ = Phase::kSizeDigits;
  uint64_t size_ = 0;
  size_t sizeDigits_ = 0;
  size_t lineBytes_ = 0;     // bytes of the current size line so far
  uint64_t remaining_ = 0;   // payload bytes left in the current chunk
  size_t trailerBytes_ = 0;  // bytes of the trailer section so far
  bool sawTrailerField_ = false;
  bool done_ = false;
  bool error_ = false;
};

}  // namespace http
