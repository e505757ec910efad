#include "platform/http/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using http::HttpDateTime;
using http::LocalZones;

constexpr int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

base::Instant at(int64_t seconds, int64_t nanos = 0) {
  return base::Instant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// The local zone injected into the reader: New York's two abbreviations and one of Central Europe.
const LocalZones& testZones() {
  static const LocalZones zones = {{"EST", -5 * 3600}, {"EDT", -4 * 3600}, {"CEST", 2 * 3600}};
  return zones;
}

// ---- Writing ---------------------------------------------------------------------------------------

struct FormatCase {
  base::Instant t;
  const char* text;
};

class FormatHttpDate : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatHttpDate, WritesImfFixdate) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(http::formatHttpDate(c.t), c.text);

  // The buffer form writes exactly 29 bytes and nothing around them.
  char buf[http::kHttpDateLength + 2];
  std::memset(buf, '#', sizeof buf);
  http::formatHttpDate(c.t, buf + 1);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(buf[http::kHttpDateLength + 1], '#');
  EXPECT_EQ(std::string(buf + 1, http::kHttpDateLength), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatHttpDate,
                         ::testing::Values(FormatCase{at(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           FormatCase{at(kRfcExample), "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           // A fraction of a second is cut, not rounded.
                                           FormatCase{at(kRfcExample, 999'999'999), "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           FormatCase{at(951782400), "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           FormatCase{at(951868799, 500'000'000), "Tue, 29 Feb 2000 23:59:59 GMT"},
                                           FormatCase{at(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT"},
                                           FormatCase{at(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT"},
                                           // Before 1970 the instant is rounded down too.
                                           FormatCase{at(0, -1), "Wed, 31 Dec 1969 23:59:59 GMT"},
                                           FormatCase{base::Instant::max(), "Fri, 11 Apr 2262 23:47:16 GMT"}));

TEST(FormatHttpDate, ReadsBackAsTheWholeSecond) {
  for (base::Instant t : {at(0), at(kRfcExample, 123), at(1700000000, 999'999'999), at(4102444800)}) {
    std::optional<base::Instant> back = http::parseHttpDate(http::formatHttpDate(t), {});
    ASSERT_TRUE(back.has_value()) << http::formatHttpDate(t);
    EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(t));
  }
}

// ---- Reading ---------------------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  std::optional<HttpDateTime> want;  // nullopt: no HTTP-date
};

std::optional<HttpDateTime> date(int64_t seconds, int32_t nanos = 0) { return HttpDateTime{seconds, nanos}; }
const std::optional<HttpDateTime> kNoDate = std::nullopt;

class ParseHttpDate : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpDate, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  std::optional<HttpDateTime> got = http::parseHttpDateTime(c.text, testZones());
  ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
  if (got) {
    EXPECT_EQ(got->seconds, c.want->seconds) << '"' << c.text << '"';
    EXPECT_EQ(got->nanoseconds, c.want->nanoseconds) << '"' << c.text << '"';
    // The base::Instant form agrees wherever it can hold the date.
    std::optional<base::Instant> instant = http::parseHttpDate(c.text, testZones());
    ASSERT_TRUE(instant.has_value());
    if (c.want->seconds > -9'000'000'000 && c.want->seconds < 9'000'000'000) {
      EXPECT_EQ(*instant, at(c.want->seconds, c.want->nanoseconds)) << '"' << c.text << '"';
    }
  } else {
    EXPECT_FALSE(http::parseHttpDate(c.text, testZones()).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    ThreeForms, ParseHttpDate,
    ::testing::Values(
        // One instant in each form.
        ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"Sun Nov  6 08:49:37 1994", date(kRfcExample)},
        // asctime: one space before a one-digit day, or two digits.
        ParseCase{"Sun Nov 6 08:49:37 1994", date(kRfcExample)},
        ParseCase{"Sun Nov 06 08:49:37 1994", date(kRfcExample)}, ParseCase{"Thu Jan  1 00:00:00 1970", date(0)},
        // Any day name is accepted; it is not compared with the date.
        ParseCase{"Mon, 06 Nov 1994 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"Friday, 06-Nov-94 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"Sat Nov  6 08:49:37 1994", date(kRfcExample)},
        // The form is fixed: a short day name in RFC 850, a long one in the others.
        ParseCase{"Sun, 06-Nov-94 08:49:37 GMT", kNoDate}, ParseCase{"Sunday, 06 Nov 1994 08:49:37 GMT", kNoDate},
        ParseCase{"Sunday Nov  6 08:49:37 1994", kNoDate}, ParseCase{"", kNoDate}, ParseCase{"yesterday", kNoDate}));

INSTANTIATE_TEST_SUITE_P(
    SpacesAndCase, ParseHttpDate,
    ::testing::Values(
        // Every space of a form takes one or more spaces.
        ParseCase{"Sun,   06  Nov   1994    08:49:37  GMT", date(kRfcExample)},
        ParseCase{"Sunday,  06-Nov-94   08:49:37   GMT", date(kRfcExample)},
        ParseCase{"Sun    Nov     6   08:49:37    1994", date(kRfcExample)},
        // ...but at least one, only spaces (not tabs), and none around the value.
        ParseCase{"Sun,06 Nov 1994 08:49:37 GMT", kNoDate}, ParseCase{"Sun, 06 Nov 1994 08:49:37GMT", kNoDate},
        ParseCase{"Sun, 06\tNov 1994 08:49:37 GMT", kNoDate}, ParseCase{" Sun, 06 Nov 1994 08:49:37 GMT", kNoDate},
        ParseCase{"Sunday, 06 -Nov-94 08:49:37 GMT", kNoDate},
        // Day and month names in any letter case.
        ParseCase{"sun, 06 nov 1994 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"SUN, 06 NOV 1994 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"sUNDAY, 06-nOv-94 08:49:37 GMT", date(kRfcExample)},
        ParseCase{"sun nov  6 08:49:37 1994", date(kRfcExample)},
        // "GMT" and the zone keep their letter case.
        ParseCase{"Sun, 06 Nov 1994 08:49:37 gmt", kNoDate}, ParseCase{"Sun, 06 Nov 1994 08:49:37 Gmt", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 gmt", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 utc", kNoDate}));

INSTANTIATE_TEST_SUITE_P(
    Rejections, ParseHttpDate,
    ::testing::Values(
        // Time of day: hour of one or two digits up to 23, minute and second of two digits up to 59.
        ParseCase{"Sun, 06 Nov 1994 8:49:37 GMT", date(kRfcExample)},
        ParseCase{"Sun, 06 Nov 1994 23:59:59 GMT", date(784166399)},
        ParseCase{"Sun, 06 Nov 1994 24:00:00 GMT", kNoDate}, ParseCase{"Sun, 06 Nov 1994 08:60:00 GMT", kNoDate},
        ParseCase{"Sun, 06 Nov 1994 08:49:60 GMT", kNoDate}, ParseCase{"Sun, 06 Nov 1994 08:9:37 GMT", kNoDate},
        ParseCase{"Sun, 06 Nov 1994 08:49:7 GMT", kNoDate}, ParseCase{"Sun, 06 Nov 1994 008:49:37 GMT", kNoDate},
        ParseCase{"Sun, 06 Nov 1994 08:49 GMT", kNoDate},
        // The day must exist.
        ParseCase{"Sun, 00 Nov 1994 08:49:37 GMT", kNoDate}, ParseCase{"Sun, 31 Nov 1994 08:49:37 GMT", kNoDate},
        ParseCase{"Sun, 32 Dec 1994 08:49:37 GMT", kNoDate}, ParseCase{"Sun Nov  0 08:49:37 1994", kNoDate},
        ParseCase{"Thu, 29 Feb 1900 00:00:00 GMT", kNoDate},          // divisible by 100, not by 400
        ParseCase{"Tue, 29 Feb 2000 00:00:00 GMT", date(951782400)},  // divisible by 400
        ParseCase{"Sun, 29 Feb 2004 00:00:00 GMT", date(1078012800)},
        ParseCase{"Sat, 29 Feb 2003 00:00:00 GMT", kNoDate},
        ParseCase{"Tuesday, 29-Feb-00 00:00:00 GMT", date(951782400)}, ParseCase{"Thu Feb 29 00:00:00 1900", kNoDate},
        // Field widths: a two-digit day in IMF-fixdate and RFC 850, four-digit years, two in RFC 850.
        ParseCase{"Sun, 6 Nov 1994 08:49:37 GMT", kNoDate}, ParseCase{"Sun, 06 Nov 94 08:49:37 GMT", kNoDate},
        ParseCase{"Sun, 06 Nov 19940 08:49:37 GMT", kNoDate}, ParseCase{"Sunday, 6-Nov-94 08:49:37 GMT", kNoDate},
        ParseCase{"Sunday, 06-Nov-1994 08:49:37 GMT", kNoDate}, ParseCase{"Sunday, 06-Nov-+4 08:49:37 GMT", kNoDate},
        ParseCase{"Sun Nov 106 08:49:37 1994", kNoDate}, ParseCase{"Sun Nov  6 08:49:37 94", kNoDate},
        ParseCase{"Sun, 06 November 1994 08:49:37 GMT", kNoDate},
        // Nothing may follow the last element.
        ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT ", kNoDate}, ParseCase{"Sun, 06 Nov 1994 08:49:37 GMTX", kNoDate},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT+1", kNoDate}, ParseCase{"Sun, 06 Nov 1994 08:49:37 UTC", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT ", kNoDate}, ParseCase{"Sun Nov  6 08:49:37 1994 ", kNoDate},
        ParseCase{"Sun Nov  6 08:49:37 1994 GMT", kNoDate}, ParseCase{"Sun Nov  6 08:49:37 19945", kNoDate}));

INSTANTIATE_TEST_SUITE_P(
    Fractions, ParseHttpDate,
    ::testing::Values(ParseCase{"Sun, 06 Nov 1994 08:49:37.5 GMT", date(kRfcExample, 500'000'000)},
                      ParseCase{"Sun, 06 Nov 1994 08:49:37.123456789 GMT", date(kRfcExample, 123'456'789)},
                      ParseCase{"Sun, 06 Nov 1994 08:49:37.000000001 GMT", date(kRfcExample, 1)},
                      ParseCase{"Sunday, 06-Nov-94 08:49:37.25 GMT", date(kRfcExample, 250'000'000)},
                      ParseCase{"Sun Nov  6 08:49:37.999 1994", date(kRfcExample, 999'000'000)},
                      // One to nine digits after a ".".
                      ParseCase{"Sun, 06 Nov 1994 08:49:37.1234567891 GMT", kNoDate},
                      ParseCase{"Sun, 06 Nov 1994 08:49:37. GMT", kNoDate},
                      ParseCase{"Sun, 06 Nov 1994 08:49:37,5 GMT", kNoDate},
                      ParseCase{"Sun, 06 Nov 1994 08:49.5:37 GMT", kNoDate}));

INSTANTIATE_TEST_SUITE_P(Years, ParseHttpDate,
                         ::testing::Values(
                             // Two-digit years: 69 to 99 are 1969 to 1999, 00 to 68 are 2000 to 2068.
                             ParseCase{"Wednesday, 01-Jan-69 00:00:00 GMT", date(-31536000)},
                             ParseCase{"Thursday, 01-Jan-70 00:00:00 GMT", date(0)},
                             ParseCase{"Sunday, 01-Jan-68 00:00:00 GMT", date(3092601600)},
                             ParseCase{"Saturday, 01-Jan-00 00:00:00 GMT", date(946684800)},
                             // Four-digit years beyond base::Instant's span are still dates.
                             ParseCase{"Fri, 31 Dec 9999 23:59:59 GMT", date(253402300799)},
                             ParseCase{"Mon, 01 Jan 0001 00:00:00 GMT", date(-62135596800)},
                             ParseCase{"Wed, 31 Dec 1969 23:59:59 GMT", date(-1)}));

INSTANTIATE_TEST_SUITE_P(
    Rfc850Zones, ParseHttpDate,
    ::testing::Values(
        ParseCase{"Sunday, 06-Nov-94 08:49:37 UTC", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 UTCX", kNoDate},
        // "UTC" with a fourth letter is no longer UTC but an abbreviation like any other.
        ParseCase{"Sunday, 06-Nov-94 08:49:37 UTCT", date(kRfcExample)},
        // GMT with an hour offset: accepted, not applied.
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+1", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+5", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+05", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+12", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT-14", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+13", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT-15", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+0", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT-0", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT5", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+1:00", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT+99999999999999999999999", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMTT", kNoDate},
        // Abbreviations of the local zone take its offset.
        ParseCase{"Sunday, 06-Nov-94 03:49:37 EST", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 04:49:37 EDT", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 10:49:37 CEST", date(kRfcExample)},
        // Every other accepted abbreviation reads as UTC.
        ParseCase{"Sunday, 06-Nov-94 08:49:37 PST", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 XYZ", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 AEST", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 WITA", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 ACWST", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 ChST", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 MeST", date(kRfcExample)},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 CHST", date(kRfcExample)},
        // Other zone texts make no date.
        ParseCase{"Sunday, 06-Nov-94 08:49:37 ", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 Z", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 ET", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 WITB", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 ABCDE", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 ABCDET", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 Est", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 chst", kNoDate}, ParseCase{"Sunday, 06-Nov-94 08:49:37 MEST1", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 +0100", kNoDate},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 EST EDT", kNoDate}));

TEST(ParseHttpDate, LocalZoneOnlyWhenInjected) {
  // Without local zones "EST" is only an accepted abbreviation, read as UTC.
  EXPECT_EQ(http::parseHttpDateTime("Sunday, 06-Nov-94 03:49:37 EST", {}), date(kRfcExample - 5 * 3600));
  EXPECT_EQ(http::parseHttpDateTime("Sunday, 06-Nov-94 03:49:37 EST", testZones()), date(kRfcExample));
  // A local zone named like one of the fixed zones changes nothing: "GMT" and "UTC" are UTC.
  LocalZones odd = {{"GMT", 3600}, {"UTC", 7200}, {"ChST", 36000}};
  EXPECT_EQ(http::parseHttpDateTime("Sunday, 06-Nov-94 08:49:37 GMT", odd), date(kRfcExample));
  EXPECT_EQ(http::parseHttpDateTime("Sunday, 06-Nov-94 08:49:37 UTC", odd), date(kRfcExample));
  EXPECT_EQ(http::parseHttpDateTime("Sunday, 06-Nov-94 18:49:37 ChST", odd), date(kRfcExample));
  // IMF-fixdate and asctime are UTC whatever the local zones.
  EXPECT_EQ(http::parseHttpDateTime("Sun, 06 Nov 1994 08:49:37 GMT", odd), date(kRfcExample));
  EXPECT_EQ(http::parseHttpDateTime("Sun Nov  6 08:49:37 1994", odd), date(kRfcExample));
}

TEST(ParseHttpDate, InstantIsClampedToItsSpan) {
  constexpr int64_t kMaxWhole = 9'223'372'036;  // whole seconds at the ends of base::Instant
  std::optional<base::Instant> far = http::parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT", {});
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(*far, at(kMaxWhole));
  std::optional<base::Instant> early = http::parseHttpDate("Mon, 01 Jan 0001 00:00:00 GMT", {});
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, at(-kMaxWhole));
  // Inside the span, the fraction is kept.
  EXPECT_EQ(http::parseHttpDate("Fri, 11 Apr 2262 23:47:16.854775807 GMT", {}), base::Instant::max());
  EXPECT_EQ(http::parseHttpDate("Fri, 11 Apr 2262 23:47:16.854775808 GMT", {}), at(kMaxWhole));
}

// ---- The local zone of the C library ---------------------------------------------------------------

class WithTz : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (old) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

bool holds(const LocalZones& zones, const std::string& name, int offset) {
  for (const auto& z : zones) {
    if (z.name == name) return z.offsetSeconds == offset;
  }
  return false;
}

TEST_F(WithTz, ReadsStandardAndDaylightAbbreviations) {
  // POSIX rules, so that no zone database is needed.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  LocalZones zones = http::readLocalZones();
  EXPECT_EQ(zones.size(), 2u);
  EXPECT_TRUE(holds(zones, "EST", -5 * 3600));
  EXPECT_TRUE(holds(zones, "EDT", -4 * 3600));

  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  zones = http::readLocalZones();
  EXPECT_EQ(zones.size(), 2u);
  EXPECT_TRUE(holds(zones, "CET", 3600));
  EXPECT_TRUE(holds(zones, "CEST", 7200));
}

TEST_F(WithTz, ZoneWithoutDaylightTimeGivesOneAbbreviation) {
  setenv("TZ", "JST-9", 1);
  LocalZones zones = http::readLocalZones();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].name, "JST");
  EXPECT_EQ(zones[0].offsetSeconds, 9 * 3600);
  EXPECT_EQ(http::parseHttpDateTime("Sunday, 06-Nov-94 17:49:37 JST", zones), date(kRfcExample));
}

TEST(SystemLocalZones, IsReadOnce) {
  const LocalZones& a = http::systemLocalZones();
  const LocalZones& b = http::systemLocalZones();
  EXPECT_EQ(&a, &b);
  for (const auto& z : a) EXPECT_FALSE(z.name.empty());
}

}  // namespace
