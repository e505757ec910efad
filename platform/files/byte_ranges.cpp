/*
 * Parses a Range value into byte ranges clamped to the file, checks their total against the size,
 * and formats the Content-Range values, the boundary and the multipart/byteranges body. The body
 * is described twice from the same framing constants: multipartLayout builds the actual framing
 * strings, while multipartLength counts the same bytes by arithmetic, so a Content-Length can be
 * set before anything is built. The two must change together, or the announced length will not
 * match the bytes sent.
 */
#include "platform/files/byte_ranges.h"

#include <string>

#include "platform/base/chars.h"

namespace files {

namespace {

constexpr std::string_view kUnitPrefix = "bytes=";

// The pieces of the multipart framing, shared by the layout and the arithmetic so that the two
// cannot disagree.
constexpr std::string_view kDash = "--";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kContentRangeLine = "Content-Range: ";
constexpr std::string_view kContentTypeLine = "Content-Type: ";

// Number of characters of `v` in decimal, a "-" included.
int64_t decimalLength(int64_t v) {
  int64_t n = 1;
  uint64_t magnitude;
  if (v < 0) {
    ++n;
    // Negating v + 1 and adding 1 avoids negating INT64_MIN, which would overflow: for v = -5 the
    // magnitude is 4 + 1 = 5, and the count is 2 for "-5".
    magnitude = static_cast<uint64_t>(-(v + 1)) + 1;
  } else {
    magnitude = static_cast<uint64_t>(v);
  }
  // Counts the digits by repeated division: 1000 divides three times, giving 4.
  while (magnitude >= 10) {
    magnitude /= 10;
    ++n;
  }
  return n;
}

int64_t len(std::string_view s) { return static_cast<int64_t>(s.size()); }

// The framing before part `index`: delimiter, header lines, empty line.
std::string partFraming(size_t index, std::string_view boundary, std::string_view contentRange,
                        std::string_view contentType) {
  std::string out;
  // Only parts after the first get this CRLF, which ends the previous part's bytes;
  // multipartLength adds it only for i > 0 as well.
  if (index > 0) out += kCrlf;
  out += kDash;
  out += boundary;
  out += kCrlf;
  // Header lines in ascending order of field name.
  out += kContentRangeLine;
  out += contentRange;
  out += kCrlf;
  out += kContentTypeLine;
  out += contentType;
  out += kCrlf;
  out += kCrlf;
  return out;
}

std::string closingFraming(std::string_view boundary) {
  std::string out;
  // The closing delimiter is "\r\n--B--\r\n", 8 bytes plus the boundary, and its CRLF ends the
  // last part's bytes.
  out += kCrlf;
  out += kDash;
  out += boundary;
  out += kDash;
  out += kCrlf;
  return out;
}

}  // namespace

std::string_view rangeErrorText(RangeError e) {
  switch (e) {
    case RangeError::kInvalid:
      return "invalid range";
    case RangeError::kNoOverlap:
      return "invalid range: failed to overlap";
  }
  // Reached only for a value outside the enumeration.
  return "invalid range";
}

ParsedRanges parseByteRanges(std::string_view value, int64_t size) {
  ParsedRanges result;
  // No Range value: an empty list and no error, so the caller sends the whole file.
  if (value.empty()) return result;
  auto invalid = [] { return ParsedRanges{{}, RangeError::kInvalid}; };
  // The unit prefix must match exactly: "Bytes=" or "bytes =" is invalid.
  if (!value.starts_with(kUnitPrefix)) return invalid();
  std::string_view rest = value.substr(kUnitPrefix.size());

  bool noOverlap = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view element = base::trimUnicodeSpace(rest.substr(0, comma));
    // Empty elements, as in "bytes=0-1,,5-6" or a trailing comma, are skipped rather than refused.
    if (!element.empty()) {
      size_t dash = element.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = base::trimUnicodeSpace(element.substr(0, dash));
      std::string_view last = base::trimUnicodeSpace(element.substr(dash + 1));
      if (first.empty()) {
        // Suffix form: the last n bytes. A written "-" sign counts as below zero, "-0" included.
        if (last.empty() || last.front() == '-') return invalid();
        std::optional<int64_t> n = base::parseInt64(last);
        if (!n || *n < 0) return invalid();
        // A suffix longer than the file takes the whole file: for 100 bytes, "-30" gives {70, 30}
        // and "-500" gives {0, 100}.
        int64_t m = *n < size ? *n : size;
        result.ranges.push_back({size - m, m});
      } else {
        std::optional<int64_t> f = base::parseInt64(first);
        if (!f || *f < 0) return invalid();
        if (*f >= size) {
          // Starts beyond the end: dropped, and its last part is not examined.
          noOverlap = true;
        } else if (last.empty()) {
          result.ranges.push_back({*f, size - *f});
        } else {
          std::optional<int64_t> l = base::parseInt64(last);
          if (!l || *l < *f) return invalid();
          // The last position is clamped to the final byte: for 100 bytes, "90-200" gives end 99
          // and the range {90, 10}.
          int64_t end = *l >= size ? size - 1 : *l;
          result.ranges.push_back({*f, end - *f + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A no-overlap element is an error only when nothing else survived: "bytes=0-9,500-" on 100
  // bytes keeps {0, 10} and succeeds.
  if (noOverlap && result.ranges.empty()) result.error = RangeError::kNoOverlap;
  return result;
}

bool exceedsSize(std::span<const ByteRange> ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    // sum <= size holds here, so size - sum cannot overflow.
    if (r.length > size - sum) return true;
    sum += r.length;
  }
  return false;
}

std::string contentRangeValue(const ByteRange& r, int64_t size) {
  // For {90, 10} on 100 bytes this gives "bytes 90-99/100".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string unsatisfiedContentRangeValue(int64_t size) { return "bytes */" + std::to_string(size); }

std::string boundaryFromRandom(std::span<const unsigned char, kBoundaryBytes> random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kBoundaryLength);
  for (unsigned char b : random) {
    // High four bits first, then the low four, so each byte gives two digits in order.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string multipartContentType(std::string_view boundary) {
  return "multipart/byteranges; boundary=" + std::string(boundary);
}

std::vector<MultipartPiece> multipartLayout(std::span<const ByteRange> ranges, std::string_view boundary,
                                            std::string_view contentType, int64_t size) {
  std::vector<MultipartPiece> pieces;
  // One piece per range, plus the closing piece.
  pieces.reserve(ranges.size() + 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    pieces.push_back({partFraming(i, boundary, contentRangeValue(ranges[i], size), contentType), ranges[i]});
  }
  // The closing piece has a zero-length range, so the caller sends no file bytes after it.
  pieces.push_back({closingFraming(boundary), ByteRange{0, 0}});
  return pieces;
}

std::optional<int64_t> multipartLength(std::span<const ByteRange> ranges, size_t boundaryLength,
                                       std::string_view contentType, int64_t size) {
  const int64_t b = static_cast<int64_t>(boundaryLength);
  const int64_t sizeDigits = decimalLength(size);
  // "bytes " first "-" last "/" size
  constexpr int64_t kContentRangeFixed = 6 + 1 + 1;
  int64_t total = len(kCrlf) + len(kDash) + b + len(kDash) + len(kCrlf);  // closing delimiter
  bool overflow = false;
  // Once an addition overflows, the || skips every further addition and the result becomes
  // nullopt.
  auto add = [&](int64_t n) { overflow = overflow || __builtin_add_overflow(total, n, &total); };
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    // With a 60-character boundary, the first part's delimiter is 64 bytes and each later one 66,
    // matching partFraming.
    if (i > 0) add(len(kCrlf));
    add(len(kDash) + b + len(kCrlf));
    int64_t contentRange = kContentRangeFixed + decimalLength(r.start) + decimalLength(r.start + r.length - 1) + sizeDigits;
    add(len(kContentRangeLine) + contentRange + len(kCrlf));
    add(len(kContentTypeLine) + len(contentType) + len(kCrlf));
    add(len(kCrlf));
    // The range's own bytes from the file, sent between its framing and the next.
    add(r.length);
  }
  if (overflow) return std::nullopt;
  return total;
}

}  // namespace files
