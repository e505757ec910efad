// Byte ranges of a file: parsing of a "Range" value and the layout of a multi-range
// ("multipart/byteranges") body. Pure functions: nothing here reads a file or a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// One range of a file: its first byte position and its length in bytes. The last byte position
// is start + length - 1.
struct ByteRange {
  int64_t start;
  int64_t length;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  // The value is not a well-formed list of byte ranges (another unit than "bytes", an element
  // without "-", a number that is malformed, negative or beyond 64 bits, a last position before
  // the first). Answered with 416 and "invalid range", without "Content-Range".
  kInvalid,
  // Every element that was given starts at or beyond the end of the file (and there was at least
  // one). Answered with 416, "Content-Range" "bytes */<size>" and "invalid range: failed to
  // overlap".
  kNoOverlap,
};

// "invalid range" or "invalid range: failed to overlap".
std::string_view rangeErrorText(RangeError e);

// The outcome of parseByteRanges: with an error the list is empty; without one the list holds
// the ranges in the order of the request, nothing merged or sorted, and may be empty (no range
// asked for).
struct ParsedRanges {
  std::vector<ByteRange> ranges;
  std::optional<RangeError> error;
};

// Parses a "Range" value against a file of `size` bytes. An empty
// value gives an empty list. Every accepted range lies within the file, with a length from 0 (a
// suffix range of an empty file, "bytes=-0") up to the size.
ParsedRanges parseByteRanges(std::string_view value, int64_t size);

// True when the lengths of `ranges` add up to more than `size`; the caller then ignores the
// ranges and answers with the whole file. Never overflows.
bool exceedsSize(std::span<const ByteRange> ranges, int64_t size);

// "bytes <first>-<last>/<size>", as in "bytes 0-0/1000".
std::string contentRangeValue(const ByteRange& r, int64_t size);
// "bytes */<size>", the "Content-Range" of the no-overlap answer.
std::string unsatisfiedContentRangeValue(int64_t size);

// Number of random bytes in a boundary, and the boundary's length in hexadecimal digits.
inline constexpr size_t kBoundaryBytes = 30;
inline constexpr size_t kBoundaryLength = 2 * kBoundaryBytes;

// The boundary for the given random bytes: two lower-case hexadecimal digits per byte, in byte
// order (60 digits).
std::string boundaryFromRandom(std::span<const unsigned char, kBoundaryBytes> random);

// "multipart/byteranges; boundary=<boundary>", the "Content-Type" of a multi-range answer.
std::string multipartContentType(std::string_view boundary);

// One piece of a multi-range body: `framing` is sent first, then the `range.length` bytes of the
// file from `range.start`. The last piece of a layout holds only the closing delimiter, and its
// range is {0, 0}.
struct MultipartPiece {
  std::string framing;
  ByteRange range;
};

// The multi-range body for `ranges` (in their order) as pieces: per range, its delimiter
// ("--B\r\n" before the first part, "\r\n--B\r\n" before each further one), its header lines
// "Content-Range: <value>\r\n" and "Content-Type: <contentType>\r\n" and an empty line, then the
// range's bytes; and last "\r\n--B--\r\n". Gives ranges.size() + 1 pieces.
std::vector<MultipartPiece> multipartLayout(std::span<const ByteRange> ranges, std::string_view boundary,
                                            std::string_view contentType, int64_t size);

// The exact byte count of the body that multipartLayout describes for a boundary of
// `boundaryLength` characters, framing plus range lengths, by arithmetic alone. With a 60-digit
// boundary and n ranges: 66 * (n + 1) + the sum over the ranges of
// 35 + length of the "Content-Range" value + contentType.size() + the range's length.
// nullopt when the count does not fit in 64 bits (a file of nearly 2^63 bytes): no
// "Content-Length" could announce such a body.
std::optional<int64_t> multipartLength(std::span<const ByteRange> ranges, size_t boundaryLength, std::string_view contentType,
                        int64_t size);

}  // namespace files
