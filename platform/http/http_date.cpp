#include "platform/http/http_date.h"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>

#include "platform/base/chars.h"

namespace http {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void putTwoDigits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void putName(char* out, std::string_view name) {
  out[0] = name[0];
  out[1] = name[1];
  out[2] = name[2];
}

// ---- Reading -------------------------------------------------------------------------------------

// A read position over the value. Every step either consumes what it expects and returns true (or a
// value), or fails; a failed step leaves the position unspecified, since the form is then given up.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ == s_.size(); }
  std::string_view rest() const { return s_.substr(i_); }

  // Exactly this byte.
  bool expect(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // One space of a form: one or more spaces of the value.
  bool spaces() {
    if (!expect(' ')) return false;
    while (expect(' ')) {
    }
    return true;
  }

  // The first of the names that the value continues with, compared without regard to ASCII case;
  // its index, or -1.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    std::string_view r = rest();
    for (size_t k = 0; k < N; ++k) {
      if (r.size() >= names[k].size() && base::equalsIgnoreCase(r.substr(0, names[k].size()), names[k])) {
        i_ += names[k].size();
        return static_cast<int>(k);
      }
    }
    return -1;
  }

  // At least `minDigits` and at most `maxDigits` decimal digits, as many as stand there; -1 when
  // fewer than `minDigits` do. maxDigits is at most 9, so the number fits.
  int number(int minDigits, int maxDigits, int* count = nullptr) {
    int n = 0;
    int value = 0;
    while (n < maxDigits && i_ < s_.size() && base::isDigit(s_[i_])) {
      value = value * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (count) *count = n;
    return n >= minDigits ? value : -1;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Fields {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31; checked against the month at the end
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

// hour ":" minute ":" second [ "." 1*9DIGIT ]
bool readTimeOfDay(Cursor& c, Fields& f) {
  f.hour = c.number(1, 2);
  if (f.hour < 0 || f.hour > 23 || !c.expect(':')) return false;
  f.minute = c.number(2, 2);
  if (f.minute < 0 || f.minute > 59 || !c.expect(':')) return false;
  f.second = c.number(2, 2);
  if (f.second < 0 || f.second > 59) return false;
  if (c.expect('.')) {
    int digits = 0;
    int frac = c.number(1, 9, &digits);
    if (frac < 0) return false;
    for (int k = digits; k < 9; ++k) frac *= 10;
    f.nanos = frac;
  }
  return true;
}

bool readMonth(Cursor& c, Fields& f) {
  int m = c.name(kMonths);
  if (m < 0) return false;
  f.month = m + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, Fields& f) {
  Cursor c(text);
  if (c.name(kShortDays) < 0 || !c.expect(',') || !c.spaces()) return false;
  if ((f.day = c.number(2, 2)) < 0 || !c.spaces()) return false;
  if (!readMonth(c, f) || !c.spaces()) return false;
  if ((f.year = c.number(4, 4)) < 0 || !c.spaces()) return false;
  if (!readTimeOfDay(c, f) || !c.spaces()) return false;
  return c.rest() == "GMT";
}

// The offset of "GMT" followed by "+" 1 to 12 or "-" 1 to 14: accepted, not applied.
bool isGmtZone(std::string_view zone) {
  std::string_view after = zone.substr(3);
  if (after.empty()) return true;
  if (after[0] != '+' && after[0] != '-') return false;
  std::string_view digits = after.substr(1);
  if (digits.empty()) return false;
  int64_t hours = 0;
  for (char d : digits) {
    if (!base::isDigit(d)) return false;
    hours = hours * 10 + (d - '0');
    if (hours > 14) return false;  // also keeps long runs of leading digits from overflowing
  }
  return hours >= 1 && hours <= (after[0] == '+' ? 12 : 14);
}

// A zone abbreviation of the RFC 850 form: three capital letters; four ending in "T", or "WITA";
// five ending in "T"; or "ChST", "MeST".
bool isAbbreviation(std::string_view zone) {
  if (zone == "ChST" || zone == "MeST") return true;
  for (char ch : zone) {
    if (ch < 'A' || ch > 'Z') return false;
  }
  switch (zone.size()) {
    case 3:
      return true;
    case 4:
      return zone[3] == 'T' || zone == "WITA";
    case 5:
      return zone[4] == 'T';
    default:
      return false;
  }
}

// The zone, which is the whole rest of the value; its offset east of UTC in seconds, or nullopt
// when the text is no zone.
std::optional<int> readZone(std::string_view zone, const LocalZones& zones) {
  if (zone == "UTC") return 0;
  if (zone.starts_with("GMT")) {
    if (!isGmtZone(zone)) return std::nullopt;
    return 0;
  }
  if (!isAbbreviation(zone)) return std::nullopt;
  for (const ZoneAbbreviation& z : zones) {
    if (z.name == zone) return z.offsetSeconds;
  }
  return 0;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool readRfc850(std::string_view text, const LocalZones& zones, Fields& f, int& offset) {
  Cursor c(text);
  if (c.name(kLongDays) < 0 || !c.expect(',') || !c.spaces()) return false;
  if ((f.day = c.number(2, 2)) < 0 || !c.expect('-')) return false;
  if (!readMonth(c, f) || !c.expect('-')) return false;
  int yy = c.number(2, 2);
  if (yy < 0 || !c.spaces()) return false;
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  if (!readTimeOfDay(c, f) || !c.spaces()) return false;
  std::optional<int> zoneOffset = readZone(c.rest(), zones);
  if (!zoneOffset) return false;
  offset = *zoneOffset;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(std::string_view text, Fields& f) {
  Cursor c(text);
  if (c.name(kShortDays) < 0 || !c.spaces()) return false;
  if (!readMonth(c, f) || !c.spaces()) return false;
  if ((f.day = c.number(1, 2)) < 0 || !c.spaces()) return false;
  if (!readTimeOfDay(c, f) || !c.spaces()) return false;
  if ((f.year = c.number(4, 4)) < 0) return false;
  return c.atEnd();
}

std::optional<HttpDateTime> toDateTime(const Fields& f, int offsetSeconds) {
  year_month_day ymd{std::chrono::year(f.year), std::chrono::month(static_cast<unsigned>(f.month)),
                     std::chrono::day(static_cast<unsigned>(f.day))};
  if (!ymd.ok()) return std::nullopt;  // day 00, 31 April, 29 February outside leap years
  int64_t daysSinceEpoch = sys_days(ymd).time_since_epoch().count();
  int64_t secs = daysSinceEpoch * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offsetSeconds;
  return HttpDateTime{secs, f.nanos};
}

}  // namespace

// ---- Writing -------------------------------------------------------------------------------------

void formatHttpDate(base::Instant t, char* out) {
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{secs - day};
  std::chrono::weekday wd{day};

  putName(out, kShortDays[wd.c_encoding()]);
  out[3] = ',';
  out[4] = ' ';
  putTwoDigits(out + 5, static_cast<unsigned>(ymd.day()));
  out[7] = ' ';
  putName(out + 8, kMonths[static_cast<unsigned>(ymd.month()) - 1]);
  out[11] = ' ';
  // base::Instant spans the years 1677 to 2262: always four digits.
  unsigned year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  putTwoDigits(out + 12, year / 100);
  putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  putTwoDigits(out + 17, static_cast<unsigned>(tod.hours().count()));
  out[19] = ':';
  putTwoDigits(out + 20, static_cast<unsigned>(tod.minutes().count()));
  out[22] = ':';
  putTwoDigits(out + 23, static_cast<unsigned>(tod.seconds().count()));
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string formatHttpDate(base::Instant t) {
  std::string s(kHttpDateLength, '\0');
  formatHttpDate(t, s.data());
  return s;
}

// ---- Reading -------------------------------------------------------------------------------------

std::optional<HttpDateTime> parseHttpDateTime(std::string_view text, const LocalZones& zones) {
  {
    Fields f;
    if (readImfFixdate(text, f)) return toDateTime(f, 0);
  }
  {
    Fields f;
    int offset = 0;
    if (readRfc850(text, zones, f, offset)) return toDateTime(f, offset);
  }
  {
    Fields f;
    if (readAsctime(text, f)) return toDateTime(f, 0);
  }
  return std::nullopt;
}

std::optional<base::Instant> parseHttpDate(std::string_view text, const LocalZones& zones) {
  std::optional<HttpDateTime> d = parseHttpDateTime(text, zones);
  if (!d) return std::nullopt;
  using Limits = std::numeric_limits<int64_t>;
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // The whole seconds at the ends of base::Instant's span.
  constexpr int64_t kMaxSeconds = Limits::max() / kNanosPerSecond;
  constexpr int64_t kMinSeconds = Limits::min() / kNanosPerSecond;  // rounds toward zero: inside
  __int128 total = static_cast<__int128>(d->seconds) * kNanosPerSecond + d->nanoseconds;
  int64_t ns;
  if (total > static_cast<__int128>(Limits::max())) {
    ns = kMaxSeconds * kNanosPerSecond;
  } else if (total < static_cast<__int128>(Limits::min())) {
    ns = kMinSeconds * kNanosPerSecond;
  } else {
    ns = static_cast<int64_t>(total);
  }
  return base::Instant(nanoseconds(ns));
}

// ---- The local zone ------------------------------------------------------------------------------

LocalZones readLocalZones() {
  tzset();
  std::array<std::string, 2> names = {tzname[0] ? tzname[0] : "", tzname[1] ? tzname[1] : ""};
  // Fallback offsets when a name is never in force during the probes below.
  std::array<int, 2> offsets = {static_cast<int>(-timezone), static_cast<int>(-timezone + (daylight ? 3600 : 0))};
  std::array<bool, 2> seen = {false, false};

  // Probe the current year twice a month: every rule in force this year shows its abbreviation and
  // offset in tm_zone and tm_gmtoff.
  time_t now = time(nullptr);
  struct tm nowTm {};
  localtime_r(&now, &nowTm);
  for (int month = 0; month < 12; ++month) {
    for (int mday : {1, 15}) {
      struct tm probe {};
      probe.tm_year = nowTm.tm_year;
      probe.tm_mon = month;
      probe.tm_mday = mday;
      probe.tm_hour = 12;
      probe.tm_isdst = -1;
      time_t at = mktime(&probe);
      if (at == static_cast<time_t>(-1)) continue;
      struct tm local {};
      if (!localtime_r(&at, &local) || !local.tm_zone) continue;
      for (size_t k = 0; k < 2; ++k) {
        if (!seen[k] && names[k] == local.tm_zone) {
          offsets[k] = static_cast<int>(local.tm_gmtoff);
          seen[k] = true;
        }
      }
    }
  }

  LocalZones zones;
  for (size_t k = 0; k < 2; ++k) {
    if (names[k].empty()) continue;
    bool duplicate = false;
    for (const ZoneAbbreviation& z : zones) duplicate = duplicate || z.name == names[k];
    if (!duplicate) zones.push_back(ZoneAbbreviation{names[k], offsets[k]});
  }
  return zones;
}

const LocalZones& systemLocalZones() {
  static const LocalZones zones = readLocalZones();
  return zones;
}

}  // namespace http
