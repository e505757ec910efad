#include "platform/files/preconditions.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace files {

namespace {

constexpr bool isListSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Removes spaces, tabs, carriage returns and line feeds from both ends.
std::string_view trimListSpace(std::string_view s) {
  while (!s.empty() && isListSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isListSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Tag characters: 0x21, 0x23 to 0x7E, 0x80 to 0xFF.
constexpr bool isTagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

enum class ListEnd { kWildcardOrMatch, kEnd };

// The entity-tag list scan of "If-Match" and "If-None-Match" over a non-empty value.
template <typename Match>
ListEnd scanTagList(std::string_view list, Match matches) {
  for (;;) {
    list = trimListSpace(list);
    if (list.empty()) return ListEnd::kEnd;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return ListEnd::kWildcardOrMatch;
    EntityTagScan scan = scanEntityTag(list);
    if (scan.tag.empty()) return ListEnd::kEnd;  // malformed: the rest is ignored
    if (matches(scan.tag)) return ListEnd::kWildcardOrMatch;
    list = scan.rest;
  }
}

// The modification time in whole seconds since the epoch (rounded down) and the nanoseconds past.
struct SplitTime {
  int64_t seconds;
  int64_t nanos;
};
// Integer division on the count: turning the whole seconds back into nanoseconds would overflow
// for the instants in the first second of base::Instant's span.
SplitTime split(base::Instant t) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t count = t.time_since_epoch().count();
  int64_t seconds = count / kNanosPerSecond;
  int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    --seconds;
    nanos += kNanosPerSecond;
  }
  return SplitTime{seconds, nanos};
}

// Whether the modification time is strictly earlier than the date plus exactly one second.
bool earlierThanDatePlusOneSecond(base::Instant modTime, const http::HttpDateTime& date) {
  SplitTime m = split(modTime);
  int64_t limit = date.seconds + 1;  // four-digit years only: no overflow
  return m.seconds < limit || (m.seconds == limit && m.nanos < date.nanoseconds);
}

// The date test of "If-Unmodified-Since" and "If-Modified-Since": nullopt when the field gives none.
std::optional<bool> dateTest(std::string_view value, base::Instant modTime, const http::LocalZones& zones) {
  if (value.empty() || base::isZeroOrEpoch(modTime)) return std::nullopt;
  std::optional<http::HttpDateTime> date = http::parseHttpDateTime(value, zones);
  if (!date) return std::nullopt;
  return earlierThanDatePlusOneSecond(modTime, *date);
}

}  // namespace

EntityTagScan scanEntityTag(std::string_view text) {
  std::string_view s = trimListSpace(text);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return EntityTagScan{s.substr(0, i + 1), s.substr(i + 1)};
    if (!isTagChar(c)) return {};
  }
  return {};
}

bool entityTagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool entityTagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

Check checkIfMatch(const http::HeaderFields& header, std::string_view etag) {
  std::string_view value = header.get("If-Match");
  if (value.empty()) return Check::kNone;
  ListEnd end = scanTagList(value, [&](std::string_view tag) { return entityTagStrongMatch(tag, etag); });
  return end == ListEnd::kWildcardOrMatch ? Check::kTrue : Check::kFalse;
}

Check checkIfUnmodifiedSince(const http::HeaderFields& header, base::Instant modTime, const http::LocalZones& zones) {
  std::optional<bool> earlier = dateTest(header.get("If-Unmodified-Since"), modTime, zones);
  if (!earlier) return Check::kNone;
  return *earlier ? Check::kTrue : Check::kFalse;
}

Check checkIfNoneMatch(const http::HeaderFields& header, std::string_view etag) {
  std::string_view value = header.get("If-None-Match");
  if (value.empty()) return Check::kNone;
  ListEnd end = scanTagList(value, [&](std::string_view tag) { return entityTagWeakMatch(tag, etag); });
  return end == ListEnd::kWildcardOrMatch ? Check::kFalse : Check::kTrue;
}

Check checkIfModifiedSince(std::string_view method, const http::HeaderFields& header, base::Instant modTime,
                           const http::LocalZones& zones) {
  if (!isGetOrHead(method)) return Check::kNone;
  std::optional<bool> earlier = dateTest(header.get("If-Modified-Since"), modTime, zones);
  if (!earlier) return Check::kNone;
  return *earlier ? Check::kFalse : Check::kTrue;
}

Check checkIfRange(std::string_view method, const http::HeaderFields& header, base::Instant modTime,
                   std::string_view etag, const http::LocalZones& zones) {
  if (!isGetOrHead(method)) return Check::kNone;
  std::string_view value = header.get("If-Range");
  if (value.empty()) return Check::kNone;
  EntityTagScan scan = scanEntityTag(value);
  if (!scan.tag.empty()) return entityTagStrongMatch(scan.tag, etag) ? Check::kTrue : Check::kFalse;
  // base::Instant has no "unset" value apart from the epoch, and the epoch has no special meaning
  // here: a file modified at the epoch keeps its range when "If-Range" carries that instant.
  std::optional<http::HttpDateTime> date = http::parseHttpDateTime(value, zones);
  if (!date) return Check::kFalse;
  return split(modTime).seconds == date->seconds ? Check::kTrue : Check::kFalse;
}

PreconditionOutcome evaluatePreconditions(const Preconditions& in) {
  using Kind = PreconditionOutcome::Kind;
  // "If-Unmodified-Since" is read only when "If-Match" is absent or empty.
  Check first = checkIfMatch(in.header, in.etag);
  if (first == Check::kNone) first = checkIfUnmodifiedSince(in.header, in.modTime, in.zones);
  // A false "If-Match" or "If-Unmodified-Since" is 412 for every method; the cache checks are
  // not read then.
  if (first == Check::kFalse) return {Kind::kPreconditionFailed, {}};
  // "If-Modified-Since" is read only when "If-None-Match" is absent or empty.
  switch (checkIfNoneMatch(in.header, in.etag)) {
    case Check::kFalse:
      return {isGetOrHead(in.method) ? Kind::kNotModified : Kind::kPreconditionFailed, {}};
    case Check::kNone:
      if (checkIfModifiedSince(in.method, in.header, in.modTime, in.zones) == Check::kFalse) {
        return {Kind::kNotModified, {}};
      }
      break;
    case Check::kTrue:
      break;
  }
  // A stale "If-Range" drops the range, so the client gets the whole current file.
  std::string_view range = in.header.get("Range");
  if (!range.empty() && checkIfRange(in.method, in.header, in.modTime, in.etag, in.zones) == Check::kFalse) {
    range = {};
  }
  return {Kind::kProceed, range};
}

void writeNotModified(http::ResponseWriter& w) {
  http::HeaderFields& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  if (!h.get("Etag").empty()) h.remove("Last-Modified");
  w.setStatus(304);
}

void writePreconditionFailed(http::ResponseWriter& w) { w.setStatus(412); }

}  // namespace files
