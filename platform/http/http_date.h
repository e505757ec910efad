// HTTP-date writing and reading (RFC 7231 section 7.1.1.1).
//
// Writing always gives the IMF-fixdate form in UTC, cut to whole seconds. Reading accepts the three
// forms of RFC 7231, tried in this order:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"   read as UTC
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"  two-digit year: 69-99 are 19xx, 00-68 are 20xx
//   asctime      "Sun Nov  6 08:49:37 1994"        read as UTC
// Names match in any letter case and the day name is not checked against the date; each space
// takes one or more spaces; the hour has one or two digits; the seconds may carry "." and one to
// nine digits of fraction; the date must exist; nothing may follow. "GMT" and the RFC 850 zone keep
// their letter case. The reader is a pure function: the abbreviations of the server's local time
// zone are an argument, which systemLocalZones() reads from the C library once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.h"

namespace http {

inline constexpr size_t kHttpDateLength = 29;

// IMF-fixdate of t in UTC, whole seconds ("Sun, 06 Nov 1994 08:49:37 GMT"); a fraction of a second
// is dropped (the instant is rounded down, also before 1970). Writes exactly kHttpDateLength bytes
// to `out` and no terminating NUL; allocates nothing.
void formatHttpDate(base::Instant t, char* out);
std::string formatHttpDate(base::Instant t);

// A time-zone abbreviation of the server's local zone and its offset east of UTC.
struct ZoneAbbreviation {
  std::string name;
  int offsetSeconds;
};
using LocalZones = std::vector<ZoneAbbreviation>;

// The abbreviations that the server's local time zone uses, as the C library knows them (tzset,
// then tzname; offsets from tm_gmtoff of localtime_r over the current year). Read on the first call
// only; thread-safe. Entries have distinct names.
const LocalZones& systemLocalZones();
// The same reading, done afresh on every call (after tzset, so a changed "TZ" counts); for tests.
[[nodiscard]] LocalZones readLocalZones();

// A point in time read from an HTTP-date, wide enough for every four-digit year: whole seconds
// since the Unix epoch (rounded down) and the nanoseconds past them (0 to 999,999,999).
struct HttpDateTime {
  int64_t seconds;
  int32_t nanoseconds;
  friend constexpr bool operator==(const HttpDateTime&, const HttpDateTime&) = default;
};

// Reads an HTTP-date in any of the three forms; nullopt when the value is no HTTP-date.
// The RFC 850 zone is "UTC"; "GMT", alone or with "+1" to "+12" or "-1" to "-14" hours (accepted,
// not applied); or an abbreviation: three capital letters, four ending in "T" or "WITA", five
// ending in "T", "ChST" or "MeST". An abbreviation found in `zones` takes that zone's offset; every
// other one reads as UTC.
[[nodiscard]] std::optional<HttpDateTime> parseHttpDateTime(std::string_view text, const LocalZones& zones);

// As parseHttpDateTime, as a base::Instant. base::Instant counts nanoseconds in 64 bits, so it
// spans only the years 1677 to 2262; a valid date outside that span is clamped to the nearest
// whole second inside it (a far-future date stays a future date).
[[nodiscard]] std::optional<base::Instant> parseHttpDate(std::string_view text, const LocalZones& zones);

}  // namespace http
