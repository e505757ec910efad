// Entity-tag lists and the evaluation of the conditional request fields over them. The scan hands
// out views into the field value, so a view that strays outside it would read freed or foreign
// memory; the evaluation decides 304, 412 or the range that the answer goes on with.
//
// Input: byte 0 picks the method, bytes 1-8 the modification time; the rest, split at 0x01 bytes,
// gives "If-Match", "If-None-Match", "If-Range", "If-Modified-Since", "If-Unmodified-Since",
// "Range" and the answer's entity tag.
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/files/preconditions.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::array<std::string_view, 6> kFieldNames = {"If-Match",           "If-None-Match", "If-Range",
                                                         "If-Modified-Since", "If-Unmodified-Since", "Range"};
constexpr std::array<std::string_view, 4> kMethods = {"GET", "HEAD", "PUT", "DELETE"};

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool isTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

void checkScan(std::string_view text) {
  const files::EntityTagScan scan = files::scanEntityTag(text);
  if (scan.tag.empty()) {
    fuzz::require(scan.rest.empty(), "no rest without a tag");
    return;
  }
  fuzz::require(within(scan.tag, text) && within(scan.rest, text), "the scan's views lie within the text");
  fuzz::require(scan.rest.data() == scan.tag.data() + scan.tag.size(), "the rest follows the tag");
  std::string_view opaque = scan.tag;
  if (opaque.starts_with("W/")) opaque.remove_prefix(2);
  fuzz::require(opaque.size() >= 2 && opaque.front() == '"' && opaque.back() == '"', "a tag is quoted");
  for (char c : opaque.substr(1, opaque.size() - 2)) {
    fuzz::require(isTagByte(static_cast<unsigned char>(c)), "a tag holds tag bytes only");
  }
  fuzz::require(files::entityTagWeakMatch(scan.tag, scan.tag), "a tag matches itself weakly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  int64_t nanos;
  std::memcpy(&nanos, data + 1, sizeof nanos);
  const base::Instant modTime{std::chrono::nanoseconds(nanos)};

  std::string_view rest = fuzz::asText(data + 9, size - 9);
  std::array<std::string_view, kFieldNames.size() + 1> parts{};
  for (std::string_view& part : parts) {
    const size_t cut = rest.find('\x01');
    part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const std::string_view etag = parts.back();

  http::HeaderFields header;
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    checkScan(parts[i]);
    if (!parts[i].empty()) header.add(kFieldNames[i], parts[i]);
  }
  checkScan(etag);
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    const files::EntityTagScan scan = files::scanEntityTag(parts[i]);
    fuzz::require(files::entityTagWeakMatch(scan.tag, etag) == files::entityTagWeakMatch(etag, scan.tag),
                  "weak comparison is symmetric");
    fuzz::require(!files::entityTagStrongMatch(scan.tag, etag) || files::entityTagWeakMatch(scan.tag, etag),
                  "a strong match is a weak one");
  }

  const http::LocalZones zones = {{"CET", 3600}, {"CEST", 7200}};
  const files::PreconditionOutcome outcome = files::evaluatePreconditions({method, header, modTime, etag, zones});
  using Kind = files::PreconditionOutcome::Kind;
  if (outcome.kind != Kind::kProceed) {
    fuzz::require(outcome.rangeValue.empty(), "an early answer carries no range");
    fuzz::require(outcome.kind != Kind::kNotModified || method == "GET" || method == "HEAD",
                  "only GET and HEAD are answered with 304");
  } else if (!outcome.rangeValue.empty()) {
    fuzz::require(outcome.rangeValue.data() == header.get("Range").data() && outcome.rangeValue == header.get("Range"),
                  "the range goes on as the request's own value");
  }
  return 0;
}
