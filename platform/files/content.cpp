#include "platform/files/content.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files/byte_ranges.h"
#include "platform/files/preconditions.h"
#include "platform/http/http_date.h"
#include "platform/http/plain_error.h"
#include "platform/mime/media_types.h"
#include "platform/mime/sniff.h"
#include "platform/os/random.h"

namespace files {

namespace {

// Reads the start of the file for sniffing; a failed read only ends the sample early.
std::string_view readSniffSample(int fd, std::array<char, mime::kSniffLength>& buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buffer.data(), got);
}

// The type by extension, else sniffed from the start of the file; nullopt when the file cannot be
// positioned at its start again after sniffing. Both kinds of answer live as long as the process.
std::optional<std::string_view> mediaTypeOf(std::string_view name, int fd) {
  std::string_view known = mime::typeByExtension(mime::extensionOf(name));
  if (!known.empty()) return known;
  std::array<char, mime::kSniffLength> buffer;
  std::string_view sniffed = mime::sniffContentType(readSniffSample(fd, buffer));
  // The sample is read by offset and bodies are sent by offset, so the rewind moves nothing; it
  // still has to succeed, or an entry that cannot be positioned (a pipe) would pass for an empty file.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return sniffed;
}

std::string newBoundary() {
  std::array<unsigned char, kBoundaryBytes> random;
  // Without a secure random source no boundary can be made; the exchange fails as a whole.
  if (!os::randomBytes(random)) throw std::runtime_error("crypto/rand: failed to read random data");
  return boundaryFromRandom(random);
}

}  // namespace

void sendFileContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, base::Instant modTime,
                     int64_t size, os::UniqueFd file) {
  http::HeaderFields& h = w.header();
  if (!base::isZeroOrEpoch(modTime)) {
    char lastModified[29];
    http::formatHttpDate(modTime, lastModified);
    h.set("Last-Modified", std::string_view(lastModified, sizeof lastModified));
  }

  PreconditionOutcome pre = evaluatePreconditions(
      Preconditions{r.method, r.header, modTime, h.get("Etag"), http::systemLocalZones()});
  if (pre.kind == PreconditionOutcome::Kind::kNotModified) {
    writeNotModified(w);
    return;
  }
  if (pre.kind == PreconditionOutcome::Kind::kPreconditionFailed) {
    writePreconditionFailed(w);
    return;
  }

  const int fd = w.holdUntilSent(std::move(file));
  // A type the handler chain set itself is copied: the field list may move as fields are added.
  std::string typeSet;
  std::string_view type;
  if (const std::string* set = h.find("Content-Type")) {
    typeSet = *set;
    type = typeSet;
  } else {
    std::optional<std::string_view> chosen = mediaTypeOf(name, fd);
    if (!chosen) {
      http::writeError(w, "seeker can't seek", 500);
      return;
    }
    type = *chosen;
    h.set("Content-Type", type);
  }

  ParsedRanges parsed = parseByteRanges(pre.rangeValue, size);
  if (parsed.error) {
    if (*parsed.error == RangeError::kNoOverlap) h.set("Content-Range", unsatisfiedContentRangeValue(size));
    http::writeError(w, rangeErrorText(*parsed.error), 416);
    return;
  }
  std::vector<ByteRange>& ranges = parsed.ranges;
  // A request for more bytes than the file holds is cheaper to answer with the whole file, and so
  // is one whose multipart body could not be counted in 64 bits.
  std::optional<int64_t> multipartSize;
  if (exceedsSize(ranges, size)) ranges.clear();
  if (ranges.size() > 1 && !(multipartSize = multipartLength(ranges, 2 * kBoundaryBytes, type, size))) ranges.clear();

  int status = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    h.set("Content-Range", contentRangeValue(ranges[0], size));
    status = 206;
    sendSize = ranges[0].length;
  } else if (ranges.size() > 1) {
    sendSize = *multipartSize;
    boundary = newBoundary();
    h.set("Content-Type", multipartContentType(boundary));
    status = 206;
  }
  h.set("Accept-Ranges", "bytes");
  if (h.get("Content-Encoding").empty()) {
    char digits[20];
    h.set("Content-Length", std::string_view(digits, std::to_chars(digits, digits + sizeof digits, sendSize).ptr));
  }
  w.setStatus(status);
  if (r.methodIs("HEAD")) return;

  if (ranges.empty()) {
    w.sendFile(fd, 0, size);
  } else if (ranges.size() == 1) {
    w.sendFile(fd, ranges[0].start, ranges[0].length);
  } else {
    for (const MultipartPiece& piece : multipartLayout(ranges, boundary, type, size)) {
      if (!w.write(piece.framing)) return;
      if (piece.range.length > 0 && !w.sendFile(fd, piece.range.start, piece.range.length)) return;
    }
  }
}

}  // namespace files
