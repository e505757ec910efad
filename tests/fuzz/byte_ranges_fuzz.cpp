// "Range" values against a file size, and the multi-range body built from the ranges. An accepted
// range outside the file would send bytes that are not there; a multipart length that differs from
// the layout would announce a "Content-Length" the body does not have.
//
// Input: byte 0 picks how bytes 1-8 make the size (bit 0 set: a size below 4096), then the value.
#include <cstring>
#include <limits>
#include <string>

#include "platform/files/byte_ranges.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t raw;
  std::memcpy(&raw, data + 1, sizeof raw);
  const int64_t fileSize = (data[0] & 1) ? static_cast<int64_t>(raw % 4096) : static_cast<int64_t>(raw >> 1);
  const std::string_view value = fuzz::asText(data + 9, size - 9);

  const files::ParsedRanges parsed = files::parseByteRanges(value, fileSize);
  if (parsed.error) {
    fuzz::require(parsed.ranges.empty(), "an error comes without ranges");
    return 0;
  }
  fuzz::require(!value.empty() || parsed.ranges.empty(), "an empty value asks for nothing");
  __int128 sum = 0;
  for (const files::ByteRange& r : parsed.ranges) {
    fuzz::require(r.start >= 0 && r.length >= 0 && r.start <= fileSize && r.length <= fileSize - r.start,
                  "every range lies within the file");
    sum += r.length;
  }
  fuzz::require(files::exceedsSize(parsed.ranges, fileSize) == (sum > fileSize), "exceedsSize adds the lengths");
  if (files::exceedsSize(parsed.ranges, fileSize) || parsed.ranges.size() > 64) return 0;

  const std::string boundary(files::kBoundaryLength, 'b');
  const std::string_view contentType = "video/mp4";
  const auto pieces = files::multipartLayout(parsed.ranges, boundary, contentType, fileSize);
  fuzz::require(pieces.size() == parsed.ranges.size() + 1, "one piece per range and the closing one");
  fuzz::require(pieces.back().range == files::ByteRange{0, 0}, "the closing piece has no bytes of the file");
  __int128 laidOut = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    laidOut += static_cast<__int128>(pieces[i].framing.size()) + pieces[i].range.length;
    if (i < parsed.ranges.size()) fuzz::require(pieces[i].range == parsed.ranges[i], "pieces keep the ranges' order");
  }
  const std::optional<int64_t> counted = files::multipartLength(parsed.ranges, boundary.size(), contentType, fileSize);
  if (laidOut > std::numeric_limits<int64_t>::max()) {
    fuzz::require(!counted, "a body past 64 bits is reported as uncountable");
    return 0;
  }
  fuzz::require(counted && *counted == laidOut, "multipartLength counts the bytes that the layout produces");
  return 0;
}
