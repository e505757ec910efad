/*
 * Runs ChunkedDecoder's state machine over each fed slice. Payload bytes are skipped in bulk while
 * in the data phase, and every framing byte is checked one at a time: size lines, the CR LF after
 * data, and the trailer section. endSizeLine ends each size line, entering the data phase with the
 * parsed size or, for size 0, starting the trailer section. Completion and error are sticky flags,
 * so once either is set later calls take nothing.
 */
#include "platform/http/chunked_decoder.h"

#include <algorithm>
#include <limits>

#include "platform/base/chars.h"

namespace http {

namespace {

// Gives -1 for a non-hex byte, which sends that byte on to the failure branch of the size-line
// parse.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Sizes are capped at INT64_MAX so that a chunk size also fits a signed 64-bit count.
constexpr uint64_t kMaxChunkSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

void ChunkedDecoder::endSizeLine() {
  // A size line without a hex digit, such as a bare "\n" or "\r\n", is malformed.
  if (sizeDigits_ == 0) return fail();
  // Size 0 is the last chunk, so the trailer section starts with its counters reset.
  if (size_ == 0) {
    phase_ = Phase::kTrailerStart;
    trailerBytes_ = 0;
    sawTrailerField_ = false;
  } else {
    remaining_ = size_;
    phase_ = Phase::kData;
  }
  // Clearing these here lets the next size line start from nothing.
  size_ = 0;
  sizeDigits_ = 0;
  lineBytes_ = 0;
}

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view in, uint64_t maxPayload) {
  if (done_ || error_) return {0, 0, state()};
  size_t i = 0;
  uint64_t payload = 0;
  while (i < in.size() && !done_ && !error_) {
    if (phase_ == Phase::kData) {
      // Stopping before the next payload byte leaves consumed below in.size(), which tells the
      // caller the limit was hit.
      if (payload >= maxPayload) break;
      // Takes the smallest of the chunk's remainder, the input left and the budget left. For
      // example, remaining 10, 4 input bytes and budget 100 take 4, leaving remaining at 6 and the
      // phase still kData.
      uint64_t take = std::min<uint64_t>({remaining_, in.size() - i, maxPayload - payload});
      i += static_cast<size_t>(take);
      payload += take;
      remaining_ -= take;
      if (remaining_ == 0) phase_ = Phase::kDataCr;
      continue;
    }

    const char c = in[i++];
    const auto u = static_cast<unsigned char>(c);
    switch (phase_) {
      case Phase::kSizeDigits:
      case Phase::kSizeSpace:
      case Phase::kExtension:
      case Phase::kSizeCr:
        // Counted before the byte is judged, so the 4097th byte of a size line fails, its line end
        // included.
        if (++lineBytes_ > kMaxSizeLineBytes) {
          fail();
          break;
        }
        if (phase_ == Phase::kSizeCr) {
          if (c == '\n') {
            endSizeLine();
          } else {
            fail();
          }
        } else if (c == '\n') {
          endSizeLine();
        } else if (c == '\r') {
          phase_ = Phase::kSizeCr;
        } else if (phase_ == Phase::kExtension) {
          if (!base::isFieldValueByte(u)) fail();
        } else if (c == ';') {
          if (sizeDigits_ == 0) {
            fail();
          } else {
            phase_ = Phase::kExtension;
          }
        } else if (isSpaceOrTab(c)) {
          if (sizeDigits_ == 0) {
            fail();
          } else {
            phase_ = Phase::kSizeSpace;
          }
        } else if (phase_ == Phase::kSizeDigits && hexValue(c) >= 0) {
          auto digit = static_cast<uint64_t>(hexValue(c));
          // Checks size_ <= (max - digit) / 16 before multiplying, so nothing overflows. For
          // "8000000000000000", size_ is 2^59 before the last digit, and the limit is 2^59 - 1, so
          // it fails.
          if (size_ > (kMaxChunkSize - digit) / 16) {
            fail();
          } else {
            size_ = size_ * 16 + digit;
            ++sizeDigits_;
          }
        } else {
          fail();
        }
        break;

      case Phase::kData:
        break;  // handled above
      case Phase::kDataCr:
        if (c == '\r') {
          phase_ = Phase::kDataLf;
        } else {
          fail();
        }
        break;
      case Phase::kDataLf:
        if (c == '\n') {
          phase_ = Phase::kSizeDigits;
        } else {
          fail();
        }
        break;

      case Phase::kTrailerStart:
      case Phase::kTrailerName:
      case Phase::kTrailerNameSpace:
      case Phase::kTrailerValue:
      case Phase::kTrailerCr:
      case Phase::kEndLf:
        // Covers every byte from after the last-chunk line through the closing empty line.
        if (++trailerBytes_ > kMaxTrailerBytes) {
          fail();
          break;
        }
        switch (phase_) {
          case Phase::kTrailerStart:
            // An empty line ends the body: a bare LF here, or CR then LF through kEndLf.
            if (c == '\n') {
              done_ = true;
            } else if (c == '\r') {
              phase_ = Phase::kEndLf;
            } else if (isSpaceOrTab(c)) {
              // A continuation line needs a field line before it.
              if (sawTrailerField_) {
                phase_ = Phase::kTrailerValue;
              } else {
                fail();
              }
            } else if (base::isTokenChar(u)) {
              phase_ = Phase::kTrailerName;
            } else {
              fail();
            }
            break;
          case Phase::kTrailerName:
          case Phase::kTrailerNameSpace:
            if (c == ':') {
              phase_ = Phase::kTrailerValue;
              sawTrailerField_ = true;
            } else if (isSpaceOrTab(c)) {
              phase_ = Phase::kTrailerNameSpace;
            } else if (phase_ == Phase::kTrailerName && base::isTokenChar(u)) {
              // still the name
            } else {
              fail();
            }
            break;
          case Phase::kTrailerValue:
            if (c == '\n') {
              phase_ = Phase::kTrailerStart;
            } else if (c == '\r') {
              phase_ = Phase::kTrailerCr;
            } else if (!base::isFieldValueByte(u)) {
              fail();
            }
            break;
          case Phase::kTrailerCr:
            if (c == '\n') {
              phase_ = Phase::kTrailerStart;
            } else {
              fail();
            }
            break;
          case Phase::kEndLf:
            if (c == '\n') {
              done_ = true;
            } else {
              fail();
            }
            break;
          default:
            break;
        }
        break;
    }
  }
  // Each byte is counted before it is judged, so on error consumed includes the offending byte.
  return {i, payload, state()};
}

}  // namespace http
