/*
 * These tests check four things against a file size: Range header parsing, the check on the total
 * bytes served, Content-Range text, and the multipart/byteranges body layout. parseByteRanges
 * turns a header value into ByteRange {start, length} pairs or a RangeError. multipartLayout turns
 * those pairs into pieces, each a framing string followed by a file slice. multipartLength must
 * predict the length of the body those pieces assemble into, both from the layout and from a
 * closed formula. A fixture file whose bytes name their own offsets shows which bytes each part
 * copied. Boundaries come from fixed bytes, so every expected string is exact.
 */
#include "platform/files/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>

#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace files {

// Read by gtest through argument-dependent lookup, so in the type's own namespace.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << "{" << r.start << "," << r.length << "}"; }

namespace {

using R = ByteRange;
// These shorthands keep the table rows to one line each.
constexpr auto kInvalid = RangeError::kInvalid;
constexpr auto kNoOverlap = RangeError::kNoOverlap;

// Empty ranges with an error mean the header is rejected. Empty ranges with no error, as for "",
// "bytes=" or "bytes=,,", mean there is nothing to serve as a range.
struct ParseCase {
  const char* name;
  std::string value;
  int64_t size;
  std::vector<ByteRange> ranges;
  std::optional<RangeError> error;
};

class ParseByteRangesTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseByteRangesTest, Parses) {
  const ParseCase& c = GetParam();
  ParsedRanges got = parseByteRanges(c.value, c.size);
  EXPECT_EQ(got.error, c.error) << "value: " << c.value;
  EXPECT_EQ(got.ranges, c.ranges) << "value: " << c.value;
}

// A last position is inclusive and is cut to size-1: "990-1000" on 1000 bytes gives start 990 and
// last 999, so length 10. A suffix -N takes the final min(N, size) bytes, and -0 gives {1000, 0}.
// An element starting at or past the size is dropped, and kNoOverlap comes only when every element
// is dropped. A syntax error anywhere gives kInvalid, even after a dropped element, but "2000-abc"
// is dropped before its bad last is read. Order, repeats and overlaps are kept as requested.
const ParseCase kParseCases[] = {
    {"Empty", "", 1000, {}, std::nullopt},
    {"EmptyOnEmptyFile", "", 0, {}, std::nullopt},
    {"OnlyUnit", "bytes=", 1000, {}, std::nullopt},
    {"OnlyCommas", "bytes=,,", 1000, {}, std::nullopt},
    {"OnlyCommasAndSpace", "bytes= , \t,", 1000, {}, std::nullopt},
    {"FirstByte", "bytes=0-0", 1000, {R{0, 1}}, std::nullopt},
    {"WholeFile", "bytes=0-999", 1000, {R{0, 1000}}, std::nullopt},
    {"OpenEnd", "bytes=10-", 1000, {R{10, 990}}, std::nullopt},
    {"LastCut", "bytes=0-5000", 1000, {R{0, 1000}}, std::nullopt},
    {"LastAtSize", "bytes=990-1000", 1000, {R{990, 10}}, std::nullopt},
    {"Suffix", "bytes=-10", 1000, {R{990, 10}}, std::nullopt},
    {"SuffixWhole", "bytes=-1000", 1000, {R{0, 1000}}, std::nullopt},
    {"SuffixLonger", "bytes=-5000", 1000, {R{0, 1000}}, std::nullopt},
    {"SuffixZero", "bytes=-0", 1000, {R{1000, 0}}, std::nullopt},
    {"SuffixOnEmptyFile", "bytes=-5", 0, {R{0, 0}}, std::nullopt},
    {"SuffixPlus", "bytes=-+10", 1000, {R{990, 10}}, std::nullopt},
    {"SuffixNegative", "bytes=--10", 1000, {}, kInvalid},
    {"SuffixMinusZero", "bytes=--0", 1000, {}, kInvalid},
    {"SuffixEmpty", "bytes=-", 1000, {}, kInvalid},
    {"NoOverlap", "bytes=1000-", 1000, {}, kNoOverlap},
    {"NoOverlapEmptyFile", "bytes=0-", 0, {}, kNoOverlap},
    {"NoOverlapTwo", "bytes=1000-,2000-3000", 1000, {}, kNoOverlap},
    {"NoOverlapDroppedSilently", "bytes=0-1,1000-", 1000, {R{0, 2}}, std::nullopt},
    {"NoOverlapFirstDropped", "bytes=1000-,0-1", 1000, {R{0, 2}}, std::nullopt},
    {"BeyondEndLastNotExamined", "bytes=2000-abc", 1000, {}, kNoOverlap},
    {"LastBeforeFirst", "bytes=5-2", 1000, {}, kInvalid},
    {"InvalidLaterElement", "bytes=0-1,x", 1000, {}, kInvalid},
    {"InvalidFirstElement", "bytes=x,0-1", 1000, {}, kInvalid},
    {"InvalidAfterNoOverlap", "bytes=1000-,x", 1000, {}, kInvalid},
    {"NoDash", "bytes=5", 1000, {}, kInvalid},
    {"BadFirst", "bytes=a-5", 1000, {}, kInvalid},
    {"BadLast", "bytes=0-5a", 1000, {}, kInvalid},
    {"DashOnly", "bytes=-", 1000, {}, kInvalid},
    {"SpaceInsideNumber", "bytes=1 0-20", 1000, {}, kInvalid},
    {"HexNumber", "bytes=0x10-20", 1000, {}, kInvalid},
    {"WhiteSpace", "bytes= 0 - 1 , 4 - 5 ", 1000, {R{0, 2}, R{4, 2}}, std::nullopt},
    {"TabsAndLineBreaks", "bytes=\t0-1\t,\r\n4-5", 1000, {R{0, 2}, R{4, 2}}, std::nullopt},
    {"UnicodeSpace", "bytes=\xc2\xa0" "0-1\xe2\x80\x83", 1000, {R{0, 2}}, std::nullopt},
    {"PlusSigns", "bytes=+2-+3", 1000, {R{2, 2}}, std::nullopt},
    {"PlusOnly", "bytes=+-3", 1000, {}, kInvalid},
    {"LastMinusZero", "bytes=0--0", 1000, {R{0, 1}}, std::nullopt},
    {"LastNegative", "bytes=0--1", 1000, {}, kInvalid},
    {"FirstOverflow", "bytes=99999999999999999999-", 1000, {}, kInvalid},
    {"LastOverflow", "bytes=0-99999999999999999999", 1000, {}, kInvalid},
    {"SuffixOverflow", "bytes=-9223372036854775808", 1000, {}, kInvalid},
    {"SuffixMax", "bytes=-9223372036854775807", 1000, {R{0, 1000}}, std::nullopt},
    {"FirstMax", "bytes=9223372036854775807-", 1000, {}, kNoOverlap},
    {"LastMax", "bytes=1-9223372036854775807", 1000, {R{1, 999}}, std::nullopt},
    {"CapitalUnit", "Bytes=0-1", 1000, {}, kInvalid},
    {"OtherUnit", "items=0-1", 1000, {}, kInvalid},
    {"SpaceBeforeUnit", " bytes=0-1", 1000, {}, kInvalid},
    {"NoEquals", "bytes 0-1", 1000, {}, kInvalid},
    {"OrderKept", "bytes=4-5,0-1", 1000, {R{4, 2}, R{0, 2}}, std::nullopt},
    {"RepeatsKept", "bytes=0-1,0-1", 1000, {R{0, 2}, R{0, 2}}, std::nullopt},
    {"OverlapsKept", "bytes=0-,0-", 1000, {R{0, 1000}, R{0, 1000}}, std::nullopt},
    {"ThreeMixed", "bytes=0-0,-1,500-", 1000, {R{0, 1}, R{999, 1}, R{500, 500}}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseByteRangesTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

// The kNoOverlap text starts with the kInvalid text.
TEST(RangeErrorText, Texts) {
  EXPECT_EQ(rangeErrorText(RangeError::kInvalid), "invalid range");
  EXPECT_EQ(rangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
}

struct ExceedsCase {
  std::vector<ByteRange> ranges;
  int64_t size;
  bool exceeds;
};

// The result is true when the lengths sum past the size: 501 + 500 = 1001 > 1000. Three kMax
// lengths would overflow int64, yet the answer must still be true. kMax-1 + 1 equals the size and
// is not past it.
TEST(ExceedsSize, Table) {
  constexpr int64_t kMax = INT64_MAX;
  const ExceedsCase cases[] = {
      {{}, 0, false},
      {{}, 1000, false},
      {{R{0, 1000}}, 1000, false},
      {{R{0, 500}, R{500, 500}}, 1000, false},
      {{R{0, 2}, R{0, 2}}, 1000, false},
      {{R{0, 1000}, R{0, 1000}}, 1000, true},  // bytes=0-,0-
      {{R{0, 501}, R{500, 500}}, 1000, true},
      {{R{0, 0}, R{0, 0}}, 0, false},
      {{R{0, kMax}, R{0, kMax}, R{0, kMax}}, kMax, true},  // no overflow
      {{R{0, kMax - 1}, R{0, 1}}, kMax, false},
  };
  for (const ExceedsCase& c : cases) {
    EXPECT_EQ(exceedsSize(c.ranges, c.size), c.exceeds) << c.ranges.size() << " ranges, size " << c.size;
  }
}

TEST(ContentRange, Values) {
  EXPECT_EQ(contentRangeValue(R{0, 1}, 1000), "bytes 0-0/1000");
  EXPECT_EQ(contentRangeValue(R{0, 1000}, 1000), "bytes 0-999/1000");
  EXPECT_EQ(contentRangeValue(R{4, 2}, 1000), "bytes 4-5/1000");
  // The end shown is start+length-1, so an empty range on an empty file prints as "0--1".
  EXPECT_EQ(contentRangeValue(R{0, 0}, 0), "bytes 0--1/0");
  EXPECT_EQ(unsatisfiedContentRangeValue(1000), "bytes */1000");
  EXPECT_EQ(unsatisfiedContentRangeValue(0), "bytes */0");
}

TEST(Boundary, FromKnownBytes) {
  std::array<unsigned char, kBoundaryBytes> random{};
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(i * 9);
  random[0] = 0x00;
  random[1] = 0xff;
  random[2] = 0xa5;
  random[3] = 0x0f;
  // Each random byte becomes two lower-case hex digits, so 60 characters means kBoundaryBytes is
  // 30. For example, byte 4 is 4*9 = 36, which is "24" at characters 8-9.
  std::string b = boundaryFromRandom(random);
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b,
            "00ffa50f242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc05");
  for (char c : b) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(multipartContentType(b), "multipart/byteranges; boundary=" + b);
}

// A file whose bytes name their own offsets: the 10-byte record at offset 10*k is "X%03dXXXXXX"
// with k, so every cut of it tells where it came from.
std::string offsetFixture(int64_t size) {
  std::string out;
  // Whole records are written until the size is reached or passed, then the resize cuts the last
  // record, which may leave it partial.
  for (int k = 0; static_cast<int64_t>(out.size()) < size; ++k) {
    char record[32];
    std::snprintf(record, sizeof record, "X%03dXXXXXX", k);
    out += record;
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

std::string assemble(const std::vector<MultipartPiece>& pieces, const std::string& file) {
  std::string body;
  // The closing piece has an empty range, so it adds framing only.
  for (const MultipartPiece& p : pieces) {
    body += p.framing;
    body += file.substr(static_cast<size_t>(p.range.start), static_cast<size_t>(p.range.length));
  }
  return body;
}

// 66 * (n + 1) + per part (35 + len(Content-Range value) + len(type) + length): the closed
// formula for a 60-digit boundary.
int64_t closedFormula(const std::vector<ByteRange>& ranges, const std::string& type, int64_t size) {
  // With a 60-digit boundary, the first delimiter "--B\r\n" is 64 bytes, each later one
  // "\r\n--B\r\n" is 66, and the closing "\r\n--B--\r\n" is 68. For n parts that gives 64 +
  // 66(n-1) + 68 = 66(n+1). "Content-Range: " (15), "\r\n" (2), "Content-Type: " (14) and
  // "\r\n\r\n" (4) make the 35.
  int64_t total = 66 * (static_cast<int64_t>(ranges.size()) + 1);
  for (const ByteRange& r : ranges) {
    total += 35 + static_cast<int64_t>(contentRangeValue(r, size).size()) + static_cast<int64_t>(type.size()) +
             r.length;
  }
  return total;
}

struct MultipartCase {
  const char* name;
  std::vector<ByteRange> ranges;
  int64_t size;
  std::string type;
};

class MultipartTest : public testing::TestWithParam<MultipartCase> {};

TEST_P(MultipartTest, LengthMatchesLayoutAndFormula) {
  const MultipartCase& c = GetParam();
  const std::string file = offsetFixture(c.size);
  std::array<unsigned char, kBoundaryBytes> random{};
  // These fixed bytes differ from those in the Boundary test. Any 60-digit boundary gives the same
  // lengths, and only the formula's constant depends on it.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(0x3c + 7 * i);
  const std::string boundary = boundaryFromRandom(random);

  auto pieces = multipartLayout(c.ranges, boundary, c.type, c.size);
  // There is one piece per range plus one for the closing delimiter.
  ASSERT_EQ(pieces.size(), c.ranges.size() + 1);
  const std::string body = assemble(pieces, file);

  // -1 stands for nullopt, so a missing length fails both comparisons.
  int64_t length = multipartLength(c.ranges, boundary.size(), c.type, c.size).value_or(-1);
  EXPECT_EQ(length, static_cast<int64_t>(body.size()));
  EXPECT_EQ(length, closedFormula(c.ranges, c.type, c.size));

  // Each part, in order, carries its framing and then exactly its range's bytes.
  std::string expected;
  // The expected body is built straight from the ranges, not from multipartLayout, so a framing
  // fault cannot cancel itself out.
  for (size_t i = 0; i < c.ranges.size(); ++i) {
    expected += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    expected += "Content-Range: " + contentRangeValue(c.ranges[i], c.size) + "\r\n";
    expected += "Content-Type: " + c.type + "\r\n\r\n";
    expected += file.substr(static_cast<size_t>(c.ranges[i].start), static_cast<size_t>(c.ranges[i].length));
  }
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body, expected);
  EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n"));
  EXPECT_EQ(pieces.back().range.length, 0);
}

// The reversed and equal rows check that order and repeats survive. The long-offset row lengthens
// the Content-Range values. The empty-type row leaves "Content-Type: " bare. The zero-length parts
// give "bytes 0--1/0" framing with no data.
const MultipartCase kMultipartCases[] = {
    {"TwoParts", {R{0, 2}, R{4, 2}}, 1000, "video/mp4"},
    {"TwoPartsReversed", {R{4, 2}, R{0, 2}}, 1000, "video/mp4"},
    {"TwoEqualParts", {R{0, 2}, R{0, 2}}, 1000, "application/dash+xml"},
    {"ThreeParts", {R{990, 10}, R{13, 100}, R{500, 1}}, 1000, "text/plain; charset=utf-8"},
    {"ThreePartsLongOffsets", {R{0, 1}, R{123456, 7890}, R{199990, 10}}, 200000, "video/iso.segment"},
    {"EmptyType", {R{1, 1}, R{2, 2}}, 10, ""},
    {"LengthZeroParts", {R{0, 0}, R{0, 0}}, 0, "video/mp4"},
};

INSTANTIATE_TEST_SUITE_P(Table, MultipartTest, testing::ValuesIn(kMultipartCases),
                         [](const testing::TestParamInfo<MultipartCase>& p) { return std::string(p.param.name); });

TEST(Multipart, ExactBodyForShortBoundary) {
  const std::string file = offsetFixture(1000);
  // The later range first: the order of the request is kept.
  const std::vector<ByteRange> ranges = {R{20, 4}, R{1, 3}};
  // With the one-character boundary "B" the 60-digit closed formula does not apply, so
  // multipartLength is given boundary length 1.
  auto pieces = multipartLayout(ranges, "B", "video/mp4", 1000);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].framing, "--B\r\nContent-Range: bytes 20-23/1000\r\nContent-Type: video/mp4\r\n\r\n");
  EXPECT_EQ(pieces[0].range, (R{20, 4}));
  EXPECT_EQ(pieces[1].framing, "\r\n--B\r\nContent-Range: bytes 1-3/1000\r\nContent-Type: video/mp4\r\n\r\n");
  EXPECT_EQ(pieces[1].range, (R{1, 3}));
  EXPECT_EQ(pieces[2].framing, "\r\n--B--\r\n");
  EXPECT_EQ(pieces[2].range, (R{0, 0}));
  const std::string body = assemble(pieces, file);
  EXPECT_EQ(body,
            "--B\r\nContent-Range: bytes 20-23/1000\r\nContent-Type: video/mp4\r\n\r\n"
            "X002"  // offsets 20-23: the start of record 2
            "\r\n--B\r\nContent-Range: bytes 1-3/1000\r\nContent-Type: video/mp4\r\n\r\n"
            "000"  // offsets 1-3: the number of record 0
            "\r\n--B--\r\n");
  EXPECT_EQ(multipartLength(ranges, 1, "video/mp4", 1000), static_cast<int64_t>(body.size()));
}

TEST(Multipart, NoRanges) {
  // Not used by the server (it sends a multipart body for two ranges or more), but consistent.
  auto pieces = multipartLayout({}, "B", "video/mp4", 1000);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].framing, "\r\n--B--\r\n");
  // 9 bytes: "\r\n" (2), "--" (2), "B" (1), "--" (2) and "\r\n" (2).
  EXPECT_EQ(multipartLength({}, 1, "video/mp4", 1000), 9);  // "\r\n--B--\r\n"
  // Ranges that fit a file of nearly 2^63 bytes, but whose framing does not fit in 64 bits.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // The lengths sum to exactly kHuge, so the ranges fit the file, but adding any framing overflows
  // int64. multipartLength must then return nullopt and not a wrapped length.
  const std::vector<ByteRange> huge = {{0, 1}, {1, kHuge - 1}};
  EXPECT_EQ(multipartLength(huge, 60, "video/mp4", kHuge), std::nullopt);
}

TEST(Multipart, FixtureNamesItsOffsets) {
  const std::string file = offsetFixture(1000);
  // Record 0 and then record 1. Offset 990 holds record 99.
  EXPECT_EQ(file.substr(0, 20), "X000XXXXXXX001XXXXXX");
  EXPECT_EQ(file.substr(990, 10), "X099XXXXXX");
}

}  // namespace
}  // namespace files
