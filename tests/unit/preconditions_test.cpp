/*
 * Checks the conditional-request logic of the files layer through parameterized tables. Each Row
 * gives a method, request field lines in order, a file modification time and an optional entity
 * tag. The Table test adds the lines to an http::HeaderFields, runs files::evaluatePreconditions
 * and compares the outcome kind and the Range value it lets through. Smaller tables cover
 * files::checkIfModifiedSince on its own, the entity-tag scanner and the strong and weak tag
 * comparisons. RecordingWriter keeps the status and a copy of the header fields from the moment
 * the status is set, so the writer tests see what writeNotModified and writePreconditionFailed
 * would send.
 */
#include "platform/files/preconditions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using files::Check;
using files::PreconditionOutcome;
using Kind = files::PreconditionOutcome::Kind;

// Builds an instant from whole seconds plus nanoseconds since the epoch. The two parts are summed,
// so nanos may be negative: at(0, -1) is one nanosecond before the epoch, which is what the
// Before1970 rows need.
base::Instant at(int64_t seconds, int64_t nanos = 0) {
  return base::Instant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// The file: modified at Sun, 06 Nov 1994 08:49:37.5 UTC; its "Last-Modified" drops the half second.
const base::Instant kMod = at(784111777, 500'000'000);
// A modification time of zero. The rows with it show that the If-Modified-Since and
// If-Unmodified-Since date comparisons are skipped for such a file: a 1900 If-Unmodified-Since
// date still proceeds, and a 2100 If-Modified-Since date gives no 304. If-None-Match "*" still
// gives 304, and If-Range keeps the range only for the epoch's own date.
const base::Instant kEpoch = at(0);
constexpr const char* kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// These two hold the same second as kLastModified in the two older HTTP date forms. The Rfc850,
// Asctime and If-Range rows expect each of them to read as equal to it.
constexpr const char* kLastModified850 = "Sunday, 06-Nov-94 08:49:37 GMT";
constexpr const char* kLastModifiedAsctime = "Sun Nov  6 08:49:37 1994";
// These sit one second on either side of the file's whole second, which is the boundary the
// If-Modified-Since, If-Unmodified-Since and If-Range rows test.
constexpr const char* kOneSecondEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kOneSecondLater = "Sun, 06 Nov 1994 08:49:38 GMT";
// Both dates lie after the file's time. kFarFuture shows that a date past what base::Instant can
// hold is still taken as later, giving 304 for If-Modified-Since and proceed for
// If-Unmodified-Since, instead of being read as no date.
constexpr const char* kFuture = "Fri, 01 Jan 2100 00:00:00 GMT";
constexpr const char* kFarFuture = "Fri, 31 Dec 9999 23:59:59 GMT";  // beyond base::Instant
constexpr const char* kEpochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
// Any Range value is handed back unchanged in rangeValue, and the rows only check whether it goes
// on or is dropped. OnlyFirstRange shows that only the first Range line is taken.
constexpr const char* kRange = "bytes=0-1";

// Fixed abbreviations with their offsets in seconds from UTC, so zone parsing does not depend on
// the machine. In LocalZone, 03:49:37 EST plus 5 * 3600 seconds is 08:49:37 UTC, the file's
// second, while PST, which is not in this table, reads as UTC. The function-local static is built
// once, and the returned reference stays valid for every row.
const http::LocalZones& testZones() {
  static const http::LocalZones zones = {{"EST", -5 * 3600}, {"EDT", -4 * 3600}};
  return zones;
}

// The expected outcome of one row. The range is compared with rangeValue for every row, so k304
// and k412 also require rangeValue to be empty.
struct Want {
  Kind kind;
  std::string range;  // for kProceed
};
const Want k304{Kind::kNotModified, ""};
const Want k412{Kind::kPreconditionFailed, ""};
// Builds an expected kProceed. The default empty range means either that no Range field was sent
// or that If-Range dropped it.
Want proceed(std::string range = "") { return Want{Kind::kProceed, std::move(range)}; }

using FieldList = std::vector<std::pair<std::string, std::string>>;

// One table entry. The fields go in through add in the listed order, so a name may repeat. The
// OnlyFirstLine rows rely on that order, because only the first line of a field is read.
struct Row {
  std::string name;  // test name: letters, digits and '_'
  std::string method;
  FieldList fields;  // request field lines, in order
  // The time may carry nanoseconds, and the SubSecond rows fix the rule. If-Modified-Since gives
  // 304 when its date plus one second is after modTime: 37 + 1 = 38 is after 37.5, but 36.5 + 1 =
  // 37.5 is not. If-Unmodified-Since gives 412 when its date plus one second is before modTime,
  // for example 36.4 + 1 = 37.4 < 37.5.
  base::Instant modTime;
  Want want;
  // When a tag is set, If-Match and If-Range compare by the strong rule, so a W/ tag on either
  // side fails. If-None-Match compares by the weak rule, which ignores W/. The WithEntityTag rows
  // pin this down.
  std::string etag = "";  // the answer's entity tag; empty in this system
};

// Lets gtest print a row by its name in failure messages instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Turns kinds into text so that a failed EXPECT_EQ shows 304, 412 or proceed; "?" covers a value
// outside the enum.
std::string kindName(Kind k) {
  switch (k) {
    case Kind::kNotModified:
      return "304";
    case Kind::kPreconditionFailed:
      return "412";
    case Kind::kProceed:
      return "proceed";
  }
  return "?";
}

// Fixture parameterized by Row; each INSTANTIATE_TEST_SUITE_P below adds one named table of rows
// to it.
class EvaluatePreconditions : public ::testing::TestWithParam<Row> {};

TEST_P(EvaluatePreconditions, Table) {
  const Row& row = GetParam();
  http::HeaderFields header;
  // Fields with empty values are still added here; the Basics rows show that the evaluation then
  // treats them as absent.
  for (const auto& [name, value] : row.fields) header.add(name, value);
  // The rows fix how the If-Match and If-None-Match lists are read. Commas and white space between
  // elements are skipped, and tags need no comma between them. An unquoted or broken element ends
  // the walk before any later "*", so "abc, *" fails If-Match and leaves If-None-Match unmet. A
  // value made only of commas still counts as present, so If-Modified-Since is then skipped, and
  // "*junk" reads as the wildcard.
  files::Preconditions in{row.method, header, row.modTime, row.etag, testZones()};
  // The order the tables fix: If-Match is checked first and gives 412 unless an element is "*" or
  // a strong match. If-Unmodified-Since is read only when If-Match is absent or empty.
  // If-None-Match then gives 304 for exactly GET and HEAD and 412 for other methods.
  // If-Modified-Since applies only to GET and HEAD, and only when If-None-Match is absent or
  // empty. If-Range comes last; for POST and PUT, even a failing If-Range keeps the range.
  PreconditionOutcome got = files::evaluatePreconditions(in);
  // The kinds are compared as text so that a mismatch prints readable names.
  EXPECT_EQ(kindName(got.kind), kindName(row.want.kind));
  // If-Range keeps the range only in two cases: a date within the file's whole second (37.9 keeps
  // it, while 36 and 38 drop it), or a tag that strongly matches the entity tag. An unreadable
  // value, a lower-case zone, or a tag followed by a date drops the range. Without a Range field,
  // nothing is passed on.
  EXPECT_EQ(got.rangeValue, row.want.range);
}

// Supplies the suffix of each test name. gtest accepts only letters, digits and '_' there and
// needs the names to be unique within a table, hence the rule on Row::name.
std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// The plain cases: a Range goes on with no conditions, even for POST; a field with an empty value
// counts as absent; and field names match in any letter case.
INSTANTIATE_TEST_SUITE_P(Basics, EvaluatePreconditions,
                         ::testing::Values(Row{"NoFields", "GET", {}, kMod, proceed()},
                                           Row{"RangeOnly", "GET", {{"Range", kRange}}, kMod, proceed(kRange)},
                                           Row{"RangeOnlyPost", "POST", {{"Range", kRange}}, kMod, proceed(kRange)},
                                           Row{"EmptyFieldsAreAbsent",
                                               "GET",
                                               {{"If-Match", ""},
                                                {"If-None-Match", ""},
                                                {"If-Modified-Since", ""},
                                                {"If-Unmodified-Since", ""},
                                                {"If-Range", ""},
                                                {"Range", kRange}},
                                               kMod,
                                               proceed(kRange)},
                                           Row{"FieldNamesIgnoreCase", "GET", {{"if-none-match", "*"}}, kMod, k304}),
                         rowName);

// "If-None-Match" "*": 304 for exactly "GET" and "HEAD", 412 for every other method.
INSTANTIATE_TEST_SUITE_P(IfNoneMatchStar, EvaluatePreconditions,
                         ::testing::Values(Row{"Get", "GET", {{"If-None-Match", "*"}}, kMod, k304},
                                           Row{"Head", "HEAD", {{"If-None-Match", "*"}}, kMod, k304},
                                           Row{"Put", "PUT", {{"If-None-Match", "*"}}, kMod, k412},
                                           Row{"Post", "POST", {{"If-None-Match", "*"}}, kMod, k412},
                                           Row{"Delete", "DELETE", {{"If-None-Match", "*"}}, kMod, k412},
                                           Row{"Options", "OPTIONS", {{"If-None-Match", "*"}}, kMod, k412},
                                           Row{"LowerCaseGet", "get", {{"If-None-Match", "*"}}, kMod, k412},
                                           Row{"EpochFile", "GET", {{"If-None-Match", "*"}}, kEpoch, k304},
                                           Row{"StarWithJunkAfter", "GET", {{"If-None-Match", "*junk"}}, kMod, k304}),
                         rowName);

// "If-Match": only the wildcard holds; any other list fails, for every method.
INSTANTIATE_TEST_SUITE_P(
    IfMatch, EvaluatePreconditions,
    ::testing::Values(Row{"StarGet", "GET", {{"If-Match", "*"}}, kMod, proceed()},
                      Row{"StarHead", "HEAD", {{"If-Match", "*"}}, kMod, proceed()},
                      Row{"StarPut", "PUT", {{"If-Match", "*"}}, kMod, proceed()},
                      Row{"StarDelete", "DELETE", {{"If-Match", "*"}}, kMod, proceed()},
                      Row{"StarKeepsRange", "GET", {{"If-Match", "*"}, {"Range", kRange}}, kMod, proceed(kRange)},
                      Row{"StrongTagGet", "GET", {{"If-Match", "\"abc\""}}, kMod, k412},
                      Row{"StrongTagHead", "HEAD", {{"If-Match", "\"abc\""}}, kMod, k412},
                      Row{"StrongTagPost", "POST", {{"If-Match", "\"abc\""}}, kMod, k412},
                      Row{"WeakTag", "GET", {{"If-Match", "W/\"abc\""}}, kMod, k412},
                      Row{"TagList", "GET", {{"If-Match", "\"a\", \"b\",W/\"c\""}}, kMod, k412},
                      Row{"TagsWithoutComma", "GET", {{"If-Match", "\"a\"\"b\""}}, kMod, k412},
                      Row{"TagsThenStar", "GET", {{"If-Match", "\"a\", \"b\", *"}}, kMod, proceed()},
                      Row{"CommasThenStar", "GET", {{"If-Match", " , ,\t*"}}, kMod, proceed()},
                      Row{"OnlyCommas", "GET", {{"If-Match", " , , "}}, kMod, k412},
                      Row{"Unquoted", "GET", {{"If-Match", "abc"}}, kMod, k412},
                      Row{"MalformedBeforeStar", "GET", {{"If-Match", "abc, *"}}, kMod, k412},
                      Row{"UnclosedTag", "GET", {{"If-Match", "\"abc"}}, kMod, k412},
                      Row{"BeatsIfNoneMatch", "GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, kMod, k412},
                      Row{"EpochFileTag", "GET", {{"If-Match", "\"a\""}}, kEpoch, k412}),
    rowName);

// "If-Unmodified-Since": read only when "If-Match" is absent or empty.
INSTANTIATE_TEST_SUITE_P(
    IfUnmodifiedSince, EvaluatePreconditions,
    ::testing::Values(
        Row{"OlderGet", "GET", {{"If-Unmodified-Since", kOneSecondEarlier}}, kMod, k412},
        Row{"OlderPost", "POST", {{"If-Unmodified-Since", kOneSecondEarlier}}, kMod, k412},
        Row{"OlderHead", "HEAD", {{"If-Unmodified-Since", kOneSecondEarlier}}, kMod, k412},
        Row{"SkippedUnderIfMatchStar",
            "GET",
            {{"If-Match", "*"}, {"If-Unmodified-Since", kOneSecondEarlier}},
            kMod,
            proceed()},
        Row{"SkippedUnderIfMatchStarPut",
            "PUT",
            {{"If-Unmodified-Since", kOneSecondEarlier}, {"If-Match", "*"}},
            kMod,
            proceed()},
        Row{"ReadUnderEmptyIfMatch", "GET", {{"If-Match", ""}, {"If-Unmodified-Since", kOneSecondEarlier}}, kMod, k412},
        Row{"EqualToLastModified", "GET", {{"If-Unmodified-Since", kLastModified}}, kMod, proceed()},
        Row{"Future", "PUT", {{"If-Unmodified-Since", kFuture}}, kMod, proceed()},
        Row{"FarFuture", "PUT", {{"If-Unmodified-Since", kFarFuture}}, kMod, proceed()},
        Row{"NoDate", "GET", {{"If-Unmodified-Since", "yesterday"}}, kMod, proceed()},
        Row{"EpochFile", "GET", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, kEpoch, proceed()},
        Row{"EpochFileOldDate", "POST", {{"If-Unmodified-Since", "Mon, 01 Jan 1900 00:00:00 GMT"}}, kEpoch, proceed()},
        Row{"OnlyFirstLine",
            "GET",
            {{"If-Unmodified-Since", kLastModified}, {"If-Unmodified-Since", kOneSecondEarlier}},
            kMod,
            proceed()},
        Row{"OnlyFirstLineFails",
            "GET",
            {{"If-Unmodified-Since", kOneSecondEarlier}, {"If-Unmodified-Since", kLastModified}},
            kMod,
            k412}),
    rowName);

// "If-Modified-Since": 304 for "GET" and "HEAD" when the file, cut to the second, is not newer.
INSTANTIATE_TEST_SUITE_P(
    IfModifiedSince, EvaluatePreconditions,
    ::testing::Values(
        Row{"LastModifiedGet", "GET", {{"If-Modified-Since", kLastModified}}, kMod, k304},
        Row{"LastModifiedHead", "HEAD", {{"If-Modified-Since", kLastModified}}, kMod, k304},
        Row{"LastModifiedPost", "POST", {{"If-Modified-Since", kLastModified}}, kMod, proceed()},
        Row{"LastModifiedPostRange",
            "POST",
            {{"If-Modified-Since", kLastModified}, {"Range", kRange}},
            kMod,
            proceed(kRange)},
        Row{"OneSecondEarlier", "GET", {{"If-Modified-Since", kOneSecondEarlier}}, kMod, proceed()},
        Row{"OneSecondEarlierRange",
            "GET",
            {{"If-Modified-Since", kOneSecondEarlier}, {"Range", kRange}},
            kMod,
            proceed(kRange)},
        Row{"OneSecondLater", "GET", {{"If-Modified-Since", kOneSecondLater}}, kMod, k304},
        Row{"Future", "GET", {{"If-Modified-Since", kFuture}}, kMod, k304},
        Row{"FarFuture", "GET", {{"If-Modified-Since", kFarFuture}}, kMod, k304},
        Row{"NoDate", "GET", {{"If-Modified-Since", "yesterday"}}, kMod, proceed()},
        Row{"LowerCaseGmt", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 gmt"}}, kMod, proceed()},
        Row{"Rfc850", "GET", {{"If-Modified-Since", kLastModified850}}, kMod, k304},
        Row{"Asctime", "GET", {{"If-Modified-Since", kLastModifiedAsctime}}, kMod, k304},
        Row{"LowerCaseNames", "GET", {{"If-Modified-Since", "sun, 06 nov 1994 08:49:37 GMT"}}, kMod, k304},
        Row{"Rfc850EarlierByASecond",
            "GET",
            {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:36 GMT"}},
            kMod,
            proceed()},
        Row{"AsctimeEarlierByASecond", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:36 1994"}}, kMod, proceed()},
        // The local zone's offset counts: 03:49:37 EST is the file's second.
        Row{"LocalZone", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 03:49:37 EST"}}, kMod, k304},
        Row{"LocalZoneEarlier", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 03:49:36 EST"}}, kMod, proceed()},
        // An unknown abbreviation reads as UTC.
        Row{"UnknownZone", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 PST"}}, kMod, k304},
        Row{"EpochFile", "GET", {{"If-Modified-Since", kEpochDate}}, kEpoch, proceed()},
        Row{"EpochFileFuture", "GET", {{"If-Modified-Since", kFuture}}, kEpoch, proceed()},
        Row{"OnlyFirstLine",
            "GET",
            {{"If-Modified-Since", kOneSecondEarlier}, {"If-Modified-Since", kLastModified}},
            kMod,
            proceed()},
        Row{"OnlyFirstLine304",
            "GET",
            {{"If-Modified-Since", kLastModified}, {"If-Modified-Since", kOneSecondEarlier}},
            kMod,
            k304}),
    rowName);

// Sub-second modification times: the date plus one second is compared with the full time.
INSTANTIATE_TEST_SUITE_P(
    SubSecond, EvaluatePreconditions,
    ::testing::Values(
        Row{"WholeSecondFile", "GET", {{"If-Modified-Since", kLastModified}}, at(784111777), k304},
        Row{"LastNanosecondOfTheSecond",
            "GET",
            {{"If-Modified-Since", kLastModified}},
            at(784111777, 999'999'999),
            k304},
        Row{"FirstNanosecondOfNextSecond", "GET", {{"If-Modified-Since", kLastModified}}, at(784111778), proceed()},
        // A fraction in the date counts: 36.6 + 1 is after 37.5, 36.4 + 1 is not.
        Row{"DateFractionAfter", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36.6 GMT"}}, kMod, k304},
        Row{"DateFractionBefore", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36.4 GMT"}}, kMod, proceed()},
        Row{"DateFractionEqual", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36.5 GMT"}}, kMod, proceed()},
        Row{"UnmodifiedSinceLastModified", "PUT", {{"If-Unmodified-Since", kLastModified}}, kMod, proceed()},
        Row{"UnmodifiedSinceOneSecondEarlier", "PUT", {{"If-Unmodified-Since", kOneSecondEarlier}}, kMod, k412},
        Row{"UnmodifiedSinceFractionBefore",
            "PUT",
            {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36.4 GMT"}},
            kMod,
            k412},
        Row{"UnmodifiedSinceFractionAfter",
            "PUT",
            {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36.6 GMT"}},
            kMod,
            proceed()},
        // Before 1970: the second is still the rounded-down one.
        Row{"Before1970", "GET", {{"If-Modified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}}, at(0, -1), k304},
        Row{"Before1970Earlier",
            "GET",
            {{"If-Modified-Since", "Wed, 31 Dec 1969 23:59:58 GMT"}},
            at(0, -1),
            proceed()}),
    rowName);

// "If-None-Match" beats "If-Modified-Since"; its list scan mirrors "If-Match".
INSTANTIATE_TEST_SUITE_P(
    IfNoneMatch, EvaluatePreconditions,
    ::testing::Values(
        Row{"TagBeatsIfModifiedSince",
            "GET",
            {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastModified}},
            kMod,
            proceed()},
        Row{"TagBeatsIfModifiedSinceRange",
            "GET",
            {{"If-Modified-Since", kLastModified}, {"If-None-Match", "W/\"abc\""}, {"Range", kRange}},
            kMod,
            proceed(kRange)},
        Row{"StarBeatsOlderIfModifiedSince",
            "GET",
            {{"If-None-Match", "*"}, {"If-Modified-Since", kOneSecondEarlier}},
            kMod,
            k304},
        Row{"EmptyLeavesIfModifiedSince",
            "GET",
            {{"If-None-Match", ""}, {"If-Modified-Since", kLastModified}},
            kMod,
            k304},
        Row{"TagThenStar", "GET", {{"If-None-Match", "\"abc\", *"}}, kMod, k304},
        Row{"TagThenStarPost", "POST", {{"If-None-Match", "\"abc\", *"}}, kMod, k412},
        Row{"UnquotedThenStar", "GET", {{"If-None-Match", "abc, *"}}, kMod, proceed()},
        Row{"UnquotedThenStarIfModifiedSince",
            "GET",
            {{"If-None-Match", "abc, *"}, {"If-Modified-Since", kLastModified}},
            kMod,
            proceed()},
        Row{"OnlyCommasAndSpaces", "GET", {{"If-None-Match", " , ,, "}}, kMod, proceed()},
        Row{"OnlyCommasBeatIfModifiedSince",
            "GET",
            {{"If-None-Match", ","}, {"If-Modified-Since", kLastModified}},
            kMod,
            proceed()},
        Row{"EndsInComma", "GET", {{"If-None-Match", "\"a\", \"b\","}}, kMod, proceed()},
        Row{"TagsWithoutCommaThenStar", "GET", {{"If-None-Match", "\"a\"W/\"b\"*"}}, kMod, k304},
        Row{"SpaceInsideTag", "GET", {{"If-None-Match", "\"a b\", *"}}, kMod, proceed()},
        Row{"OnlyFirstLineTag", "GET", {{"If-None-Match", "\"abc\""}, {"If-None-Match", "*"}}, kMod, proceed()},
        Row{"OnlyFirstLineStar", "GET", {{"If-None-Match", "*"}, {"If-None-Match", "\"abc\""}}, kMod, k304},
        Row{"IfMatchStarThenIfNoneMatchStar", "GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}, kMod, k304},
        Row{"IfUnmodifiedSinceHoldsThenStar",
            "PUT",
            {{"If-Unmodified-Since", kLastModified}, {"If-None-Match", "*"}},
            kMod,
            k412}),
    rowName);

// "If-Range" decides whether the range value goes on.
INSTANTIATE_TEST_SUITE_P(
    IfRange, EvaluatePreconditions,
    ::testing::Values(
        Row{"LastModified", "GET", {{"Range", kRange}, {"If-Range", kLastModified}}, kMod, proceed(kRange)},
        Row{"LastModifiedHead", "HEAD", {{"Range", kRange}, {"If-Range", kLastModified}}, kMod, proceed(kRange)},
        Row{"LastModifiedRfc850", "GET", {{"Range", kRange}, {"If-Range", kLastModified850}}, kMod, proceed(kRange)},
        Row{"LastModifiedAsctime",
            "GET",
            {{"Range", kRange}, {"If-Range", kLastModifiedAsctime}},
            kMod,
            proceed(kRange)},
        Row{"SameSecondWithFraction",
            "GET",
            {{"Range", kRange}, {"If-Range", "Sun, 06 Nov 1994 08:49:37.9 GMT"}},
            kMod,
            proceed(kRange)},
        Row{"OneSecondEarlier", "GET", {{"Range", kRange}, {"If-Range", kOneSecondEarlier}}, kMod, proceed()},
        Row{"OneSecondLater", "GET", {{"Range", kRange}, {"If-Range", kOneSecondLater}}, kMod, proceed()},
        Row{"Future", "GET", {{"Range", kRange}, {"If-Range", kFuture}}, kMod, proceed()},
        Row{"StrongTag", "GET", {{"Range", kRange}, {"If-Range", "\"abc\""}}, kMod, proceed()},
        Row{"WeakTag", "GET", {{"Range", kRange}, {"If-Range", "W/\"abc\""}}, kMod, proceed()},
        Row{"TagThenDate",
            "GET",
            {{"Range", kRange}, {"If-Range", "\"abc\" Sun, 06 Nov 1994 08:49:37 GMT"}},
            kMod,
            proceed()},
        Row{"Unreadable", "GET", {{"Range", kRange}, {"If-Range", "yesterday"}}, kMod, proceed()},
        Row{"LowerCaseGmt", "GET", {{"Range", kRange}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 gmt"}}, kMod, proceed()},
        Row{"WithoutRange", "GET", {{"If-Range", kLastModified}}, kMod, proceed()},
        Row{"FailingWithoutRange", "GET", {{"If-Range", "\"abc\""}}, kMod, proceed()},
        Row{"FailingOnPost", "POST", {{"Range", kRange}, {"If-Range", "\"abc\""}}, kMod, proceed(kRange)},
        Row{"UnreadableOnPut", "PUT", {{"Range", kRange}, {"If-Range", "yesterday"}}, kMod, proceed(kRange)},
        Row{"EpochFileKeepsRange", "GET", {{"Range", kRange}, {"If-Range", kEpochDate}}, kEpoch, proceed(kRange)},
        Row{"EpochFileOtherDate", "GET", {{"Range", kRange}, {"If-Range", kLastModified}}, kEpoch, proceed()},
        Row{"OnlyFirstRange", "GET", {{"Range", kRange}, {"Range", "bytes=5-9"}}, kMod, proceed(kRange)},
        Row{"OnlyFirstIfRange",
            "GET",
            {{"Range", kRange}, {"If-Range", kLastModified}, {"If-Range", "\"abc\""}},
            kMod,
            proceed(kRange)},
        Row{"OnlyFirstIfRangeFails",
            "GET",
            {{"Range", kRange}, {"If-Range", "\"abc\""}, {"If-Range", kLastModified}},
            kMod,
            proceed()},
        Row{"AfterIfModifiedSinceHolds",
            "GET",
            {{"Range", kRange}, {"If-Modified-Since", kOneSecondEarlier}, {"If-Range", kLastModified}},
            kMod,
            proceed(kRange)}),
    rowName);

// The answer's entity tag is always empty in this system; these rows check the comparisons that a
// non-empty one would meet.
INSTANTIATE_TEST_SUITE_P(
    WithEntityTag, EvaluatePreconditions,
    ::testing::Values(
        Row{"IfMatchStrong", "GET", {{"If-Match", "\"x\", \"v1\""}}, kMod, proceed(), "\"v1\""},
        Row{"IfMatchWeakRequestTag", "GET", {{"If-Match", "W/\"v1\""}}, kMod, k412, "\"v1\""},
        Row{"IfMatchWeakAnswerTag", "GET", {{"If-Match", "W/\"v1\""}}, kMod, k412, "W/\"v1\""},
        Row{"IfNoneMatchWeakGet", "GET", {{"If-None-Match", "W/\"v1\""}}, kMod, k304, "\"v1\""},
        Row{"IfNoneMatchWeakPost", "POST", {{"If-None-Match", "\"v1\""}}, kMod, k412, "W/\"v1\""},
        Row{"IfNoneMatchOther",
            "GET",
            {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kLastModified}},
            kMod,
            proceed(),
            "\"v1\""},
        Row{"IfRangeStrong", "GET", {{"Range", kRange}, {"If-Range", "\"v1\""}}, kMod, proceed(kRange), "\"v1\""},
        Row{"IfRangeWeak", "GET", {{"Range", kRange}, {"If-Range", "W/\"v1\""}}, kMod, proceed(), "W/\"v1\""}),
    rowName);

// ---- The modified-since check alone (the directory listing's) ---------------------------------------

struct ImsRow {
  std::string name;
  std::string method;
  std::string value;  // "If-Modified-Since"; none when empty
  base::Instant modTime;
  // kNone means the check does not apply: no field, a method other than GET or HEAD, a zero
  // modification time, or an unreadable date. kFalse means the file is not newer than the date
  // (Same, After), and kTrue means it is (Before).
  Check want;
};

// Test-name suffix for this table, as rowName is for Row.
std::string imsRowName(const ::testing::TestParamInfo<ImsRow>& info) { return info.param.name; }

// Parameterized by ImsRow. checkIfModifiedSince takes the method, the header, the time and the
// zones, with no entity tag and no outcome kind.
class CheckIfModifiedSince : public ::testing::TestWithParam<ImsRow> {};

TEST_P(CheckIfModifiedSince, Table) {
  const ImsRow& row = GetParam();
  http::HeaderFields header;
  // An empty value means no field at all, unlike in Row, where an empty line is still added.
  if (!row.value.empty()) header.add("If-Modified-Since", row.value);
  // In evaluatePreconditions, a non-empty If-None-Match makes If-Modified-Since be skipped. The
  // kFalse rows show that this check reads the date anyway.
  header.add("If-None-Match", "*");  // plays no part in this check
  // Both sides are cast to int so that gtest can print a mismatch as numbers.
  EXPECT_EQ(static_cast<int>(files::checkIfModifiedSince(row.method, header, row.modTime, testZones())),
            static_cast<int>(row.want));
}

// Same and SameHead give kFalse because kLastModified's second plus one is after kMod's half
// second, the same rule the SubSecond rows fix.
INSTANTIATE_TEST_SUITE_P(Table, CheckIfModifiedSince,
                         ::testing::Values(ImsRow{"Absent", "GET", "", kMod, Check::kNone},
                                           ImsRow{"Post", "POST", kLastModified, kMod, Check::kNone},
                                           ImsRow{"Epoch", "GET", kLastModified, kEpoch, Check::kNone},
                                           ImsRow{"NoDate", "GET", "soon", kMod, Check::kNone},
                                           ImsRow{"Same", "GET", kLastModified, kMod, Check::kFalse},
                                           ImsRow{"SameHead", "HEAD", kLastModified, kMod, Check::kFalse},
                                           ImsRow{"After", "GET", kFuture, kMod, Check::kFalse},
                                           ImsRow{"Before", "GET", kOneSecondEarlier, kMod, Check::kTrue}),
                         imsRowName);

// ---- Entity-tag scan --------------------------------------------------------------------------------

struct ScanRow {
  std::string text;
  std::string tag;  // empty: no tag
  // Whatever follows the tag, as the rows show it: leading white space is kept, trailing white
  // space is dropped, and rest is empty when no tag is found.
  std::string rest;
};

class ScanEntityTag : public ::testing::TestWithParam<ScanRow> {};

TEST_P(ScanEntityTag, Table) {
  const ScanRow& row = GetParam();
  // Scans one tag at the front of the text after skipping leading white space, including CR and
  // LF.
  files::EntityTagScan got = files::scanEntityTag(row.text);
  // The input text is streamed into the message so that a failing row shows which text it was.
  EXPECT_EQ(got.tag, row.tag) << row.text;
  EXPECT_EQ(got.rest, row.rest) << row.text;
}

// An accepted tag is a quoted run, optionally preceded directly by an upper-case W/. Space, tab,
// DEL or NUL inside the quotes, a missing closing quote, or a space after W/ gives no tag.
// Punctuation and high bytes such as 0x80 and 0xff are accepted. A second tag right after the
// first is left in rest, and the lone "*" wildcard is not a tag.
INSTANTIATE_TEST_SUITE_P(Table, ScanEntityTag,
                         ::testing::Values(ScanRow{"\"abc\"", "\"abc\"", ""}, ScanRow{"W/\"abc\"", "W/\"abc\"", ""},
                                           ScanRow{"\"\"", "\"\"", ""}, ScanRow{"W/\"\"", "W/\"\"", ""},
                                           ScanRow{" \t\r\n\"abc\" , \"d\" \n", "\"abc\"", " , \"d\""},
                                           ScanRow{"\"a\"\"b\"", "\"a\"", "\"b\""}, ScanRow{"\"a\"b", "\"a\"", "b"},
                                           ScanRow{"\"!#~\x80\xff\"", "\"!#~\x80\xff\"", ""},
                                           // No tag: too short, unquoted, lower-case marker, bad bytes, unclosed.
                                           ScanRow{"", "", ""}, ScanRow{"\"", "", ""}, ScanRow{"W/", "", ""},
                                           ScanRow{"W/\"", "", ""}, ScanRow{"abc", "", ""}, ScanRow{"*", "", ""},
                                           ScanRow{"w/\"abc\"", "", ""}, ScanRow{"\"a b\"", "", ""},
                                           ScanRow{"\"a\tb\"", "", ""}, ScanRow{"\"a\x7f\"", "", ""},
                                           ScanRow{std::string("\"a\0\"", 4), "", ""}, ScanRow{"\"abc", "", ""},
                                           ScanRow{"W/ \"abc\"", "", ""}));

// A strong match needs two identical tags that are both non-weak. A weak match ignores W/ on
// either side. An empty string is no tag, so neither rule matches it, not even against an empty
// weak tag.
TEST(EntityTagComparison, StrongAndWeak) {
  EXPECT_TRUE(files::entityTagStrongMatch("\"a\"", "\"a\""));
  EXPECT_FALSE(files::entityTagStrongMatch("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(files::entityTagStrongMatch("\"a\"", "\"b\""));
  EXPECT_FALSE(files::entityTagStrongMatch("\"a\"", ""));
  EXPECT_TRUE(files::entityTagWeakMatch("W/\"a\"", "\"a\""));
  EXPECT_TRUE(files::entityTagWeakMatch("\"a\"", "W/\"a\""));
  EXPECT_FALSE(files::entityTagWeakMatch("\"a\"", ""));
  EXPECT_FALSE(files::entityTagWeakMatch("W/\"\"", ""));
}

// ---- The two writers --------------------------------------------------------------------------------

class RecordingWriter : public http::ResponseWriter {
 public:
  // Hands out the fields the code under test edits; they are copied into sentHeader only when the
  // status is first set.
  http::HeaderFields& header() override { return header_; }
  // Records only the first status and the fields at that moment; later calls are only counted, so
  // statusCalls shows whether a writer set the status more than once.
  void setStatus(int code) override {
    ++statusCalls;
    if (status == 0) {
      status = code;
      sentHeader = header_;
    }
  }
  // Collects any body bytes; every writer test expects none.
  bool write(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  int holdUntilSent(os::UniqueFd file) override { return file.release(); }
  // Only adds up the length, so a test can see whether file bytes would have gone out.
  bool sendFile(int, int64_t, int64_t length) override {
    fileBytes += length;
    return true;
  }

  int status = 0;
  int statusCalls = 0;
  http::HeaderFields sentHeader;  // the fields as they were when the status was set
  std::string body;
  int64_t fileBytes = 0;

 private:
  http::HeaderFields header_;
};

// Renders each field as "Name: value" in stored order, so comparisons check both order and
// duplicates.
std::vector<std::string> names(const http::HeaderFields& h) {
  std::vector<std::string> out;
  for (const auto& f : h.entries()) out.push_back(f.name + ": " + f.value);
  return out;
}

// Content-Type and both Content-Length lines are removed before the status is set. The remaining
// fields keep their order, and nothing is written.
TEST(WriteNotModified, RemovesBodyFieldsKeepsTheRest) {
  RecordingWriter w;
  w.header().add("Access-Control-Allow-Origin", "*");
  w.header().set("Last-Modified", kLastModified);
  w.header().set("Content-Type", "video/mp4");
  w.header().add("Content-Length", "1000");
  w.header().add("Content-Length", "1000");
  w.header().add("X-Other", "kept");
  files::writeNotModified(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(w.statusCalls, 1);
  EXPECT_EQ(names(w.sentHeader),
            (std::vector<std::string>{"Access-Control-Allow-Origin: *", std::string("Last-Modified: ") + kLastModified,
                                      "X-Other: kept"}));
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(w.fileBytes, 0);
}

// When a non-empty Etag is present, Last-Modified is removed as well, alongside Content-Type.
TEST(WriteNotModified, RemovesLastModifiedBesideAnEntityTag) {
  RecordingWriter w;
  w.header().add("Access-Control-Allow-Origin", "*");
  w.header().set("Last-Modified", kLastModified);
  w.header().set("Etag", "\"v1\"");
  w.header().set("Content-Type", "video/mp4");
  files::writeNotModified(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(names(w.sentHeader), (std::vector<std::string>{"Access-Control-Allow-Origin: *", "Etag: \"v1\""}));
}

// An empty Etag value counts as no tag, so Last-Modified stays.
TEST(WriteNotModified, EmptyEntityTagKeepsLastModified) {
  RecordingWriter w;
  w.header().set("Last-Modified", kLastModified);
  w.header().set("Etag", "");
  files::writeNotModified(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_TRUE(w.sentHeader.has("Last-Modified"));
}

// Directory answers carry no Last-Modified; the writer still sends 304 and keeps the remaining
// field.
TEST(WriteNotModified, DirectoryAnswerWithoutLastModified) {
  RecordingWriter w;
  w.header().add("Access-Control-Allow-Origin", "*");
  files::writeNotModified(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(names(w.sentHeader), (std::vector<std::string>{"Access-Control-Allow-Origin: *"}));
}

// A 412 is sent with the fields unchanged, Last-Modified included, after one status call and with
// no body.
TEST(WritePreconditionFailed, StatusOnlyFieldsUnchanged) {
  RecordingWriter w;
  w.header().add("Access-Control-Allow-Origin", "*");
  w.header().set("Last-Modified", kLastModified);
  files::writePreconditionFailed(w);
  EXPECT_EQ(w.status, 412);
  EXPECT_EQ(w.statusCalls, 1);
  EXPECT_EQ(names(w.sentHeader), (std::vector<std::string>{"Access-Control-Allow-Origin: *",
                                                           std::string("Last-Modified: ") + kLastModified}));
  EXPECT_TRUE(w.body.empty());
}

// The evaluation with the system's own zones and an empty entity tag, as the file handler calls it.
TEST(EvaluatePreconditionsSystemZones, LastModifiedRoundTrip) {
  http::HeaderFields header;
  // formatHttpDate writes whole seconds, so kMod's half second is lost. By the
  // date-plus-one-second rule, 37 + 1 = 38 is after 37.5, so the round trip still gives 304.
  header.add("If-Modified-Since", http::formatHttpDate(kMod));
  files::Preconditions in{"GET", header, kMod, "", http::systemLocalZones()};
  EXPECT_EQ(kindName(files::evaluatePreconditions(in).kind), "304");
}

}  // namespace
