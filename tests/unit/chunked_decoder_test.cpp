/*
 * These tests drive ChunkedDecoder, which decodes an HTTP/1.1 chunked body incrementally. Each
 * feed(input, maxPayload) call reports how many input bytes it consumed, how many of those were
 * payload, and a state of kNeedMore, kDone or kError. Three helpers feed the same body whole,
 * split at one point, or byte by byte, and the valid and invalid tables must give the same outcome
 * under each. Targeted tests then cover the size-line and trailer bounds, the per-call payload
 * limit, and final states that stick. Bytes after the body's end are never consumed, because they
 * belong to the next request.
 */
#include "platform/http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace http {
namespace {

using State = ChunkedDecoder::State;
// The largest uint64 as the limit means no call ever stops for payload.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// When a body is fed over several calls, these fields hold the sums and the last state.
struct Outcome {
  size_t consumed = 0;
  uint64_t payload = 0;
  State state = State::kNeedMore;
};

// Feeds `in` whole, in one call.
Outcome feedAtOnce(std::string_view in) {
  ChunkedDecoder d;
  auto s = d.feed(in, kNoLimit);
  return {s.consumed, s.payload, s.state};
}

// Feeds `in` in pieces of the given lengths (the last piece takes the rest), going on with the
// unconsumed rest of a piece only while the decoder wants more.
Outcome feedSplit(std::string_view in, std::vector<size_t> cuts) {
  ChunkedDecoder d;
  Outcome o;
  size_t pos = 0;
  cuts.push_back(in.size());
  for (size_t cut : cuts) {
    // A cut behind the position already reached is skipped, so each byte is fed once even if cuts
    // are unsorted.
    if (cut < pos) continue;
    auto s = d.feed(in.substr(pos, cut - pos), kNoLimit);
    o.consumed += s.consumed;
    o.payload += s.payload;
    o.state = s.state;
    // Feeding stops at kDone or kError, leaving the rest unfed as the next request's bytes would
    // be.
    if (s.state != State::kNeedMore) break;
    EXPECT_EQ(s.consumed, cut - pos) << "a need-more step without limit takes all of its input";
    pos = cut;
  }
  return o;
}

// Feeds `in` one byte at a time.
Outcome feedBytewise(std::string_view in) {
  ChunkedDecoder d;
  Outcome o;
  for (size_t i = 0; i < in.size(); ++i) {
    auto s = d.feed(in.substr(i, 1), kNoLimit);
    o.consumed += s.consumed;
    o.payload += s.payload;
    o.state = s.state;
    if (s.state != State::kNeedMore) break;
  }
  return o;
}

struct ValidCase {
  const char* name;
  std::string body;  // one whole chunked body
  uint64_t payload;
};

// Bare LF ends size and trailer lines but not data (see DataWithBareLf in kErrors). Leading zeros
// may run past 16 digits. Trailer fields are checked, and continuation lines are accepted after
// the first. DataHoldsSizeLine shows data is taken by count and not scanned for framing.
const ValidCase kValid[] = {
    {"OnlyLastChunk", "0\r\n\r\n", 0},
    {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", 5},
    {"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11},
    {"UpperAndLowerHex", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", 20},
    {"LeadingZeros", "0000000000000000000005\r\nhello\r\n000\r\n\r\n", 5},
    {"Extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", 5},
    {"ExtensionQuoted", "5;a=\"x;y\"\t\r\nhello\r\n0\r\n\r\n", 5},
    {"SpaceBeforeExtension", "5 ;ext\r\nhello\r\n0\r\n\r\n", 5},
    {"TrailingSpaceTab", "5 \t \r\nhello\r\n0\t\r\n\r\n", 5},
    {"BareLfAfterSize", "5\nhello\r\n0\n\r\n", 5},
    {"BareLfAfterTrailerEnd", "5\r\nhello\r\n0\r\n\n", 5},
    {"Trailer", "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n", 5},
    {"Trailers", "5\r\nhello\r\n0\r\nA: 1\r\nB-C:\r\nD :  x\ty \r\n\r\n", 5},
    {"TrailerContinuation", "0\r\nA: 1\r\n  more\r\n\r\n", 0},
    {"TrailerBareLf", "0\r\nA: 1\n\n", 0},
    {"DataHoldsCrlf", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},
    {"DataHoldsSizeLine", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", 5},
};

class ChunkedValidTest : public testing::TestWithParam<ValidCase> {};

TEST_P(ChunkedValidTest, AtOnce) {
  const ValidCase& c = GetParam();
  Outcome o = feedAtOnce(c.body);
  EXPECT_EQ(o.state, State::kDone);
  EXPECT_EQ(o.consumed, c.body.size());
  EXPECT_EQ(o.payload, c.payload);
}

TEST_P(ChunkedValidTest, SplitAtEveryByte) {
  const ValidCase& c = GetParam();
  // Cuts at 0 and at the full size make one piece empty, and an empty feed must keep kNeedMore.
  for (size_t cut = 0; cut <= c.body.size(); ++cut) {
    Outcome o = feedSplit(c.body, {cut});
    EXPECT_EQ(o.state, State::kDone) << "cut " << cut;
    EXPECT_EQ(o.consumed, c.body.size()) << "cut " << cut;
    EXPECT_EQ(o.payload, c.payload) << "cut " << cut;
  }
  Outcome o = feedBytewise(c.body);
  EXPECT_EQ(o.state, State::kDone);
  EXPECT_EQ(o.consumed, c.body.size());
  EXPECT_EQ(o.payload, c.payload);
}

TEST_P(ChunkedValidTest, NextRequestLeftUnconsumed) {
  const ValidCase& c = GetParam();
  const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string in = c.body + next;
  Outcome o = feedAtOnce(in);
  EXPECT_EQ(o.state, State::kDone);
  EXPECT_EQ(o.consumed, c.body.size());
  EXPECT_EQ(in.substr(o.consumed), next);
  EXPECT_EQ(o.payload, c.payload);
  // Splitting inside the next request must not change where the body ends.
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    Outcome s = feedSplit(in, {cut});
    EXPECT_EQ(s.state, State::kDone) << "cut " << cut;
    EXPECT_EQ(s.consumed, c.body.size()) << "cut " << cut;
    EXPECT_EQ(s.payload, c.payload) << "cut " << cut;
  }
}

TEST_P(ChunkedValidTest, EveryProperPrefixNeedsMore) {
  const ValidCase& c = GetParam();
  // Each proper prefix gives kNeedMore with all n bytes consumed, so the caller never has to keep
  // a partial line back.
  for (size_t n = 0; n < c.body.size(); ++n) {
    Outcome o = feedAtOnce(std::string_view(c.body).substr(0, n));
    EXPECT_EQ(o.state, State::kNeedMore) << "prefix " << n;
    EXPECT_EQ(o.consumed, n) << "prefix " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkedValidTest, testing::ValuesIn(kValid),
                         [](const testing::TestParamInfo<ValidCase>& p) { return std::string(p.param.name); });

struct ErrorCase {
  const char* name;
  std::string body;
};

// The size line must start with a hex digit, with no sign, "0x" or space first. A CR must be
// followed by LF, and data must be followed by exactly CRLF. A size of 2^63 or more fails. Trailer
// names must be non-empty tokens, and the first trailer line cannot be a continuation.
const ErrorCase kErrors[] = {
    {"EmptySize", "\r\n"},
    {"BadHex", "5g\r\nhello\r\n0\r\n\r\n"},
    {"NotHex", "x\r\n"},
    {"SignedSize", "+5\r\nhello\r\n0\r\n\r\n"},
    {"HexPrefix", "0x5\r\nhello\r\n0\r\n\r\n"},
    {"LeadingSpace", " 5\r\nhello\r\n0\r\n\r\n"},
    {"SpaceInsideSize", "5 5\r\n"},
    {"ExtensionWithoutSize", ";ext\r\n"},
    {"ExtensionControlByte", "5;a\x01\r\n"},
    {"CrInsideSizeLine", "5\rX\n"},
    {"CrCrLf", "5\r\r\n"},
    {"DataWithoutCrlf", "5\r\nhelloX\r\n0\r\n\r\n"},
    {"DataWithBareLf", "5\r\nhello\n0\r\n\r\n"},
    {"DataWithCrOnly", "5\r\nhello\rX"},
    {"DataTooShort", "5\r\nhell\r\n0\r\n\r\n"},
    {"SizeBeyond63Bits", "8000000000000000\r\n"},
    {"SizeBeyond64Bits", "10000000000000000\r\n"},
    {"TrailerWithoutColon", "0\r\nNoColon\r\n\r\n"},
    {"TrailerBadName", "0\r\nA(b): 1\r\n\r\n"},
    {"TrailerEmptyName", "0\r\n: 1\r\n\r\n"},
    {"TrailerFirstLineContinuation", "0\r\n A: 1\r\n\r\n"},
    {"TrailerControlByte", "0\r\nA: \x01\r\n\r\n"},
    {"TrailerCrInside", "0\r\nA: 1\rB\r\n\r\n"},
    {"EndCrWithoutLf", "0\r\n\rX"},
};

class ChunkedErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ChunkedErrorTest, AtOnceAndSplit) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(feedAtOnce(c.body).state, State::kError);
  EXPECT_EQ(feedBytewise(c.body).state, State::kError);
  for (size_t cut = 0; cut <= c.body.size(); ++cut) {
    EXPECT_EQ(feedSplit(c.body, {cut}).state, State::kError) << "cut " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkedErrorTest, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<ErrorCase>& p) {
                           std::string n = p.param.name;
                           // The names hold no spaces now; this keeps the gtest names valid if a
                           // row adds one.
                           for (char& ch : n) if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(ChunkedDecoder, LargestSizeAccepted) {
  ChunkedDecoder d;
  // 0x7fffffffffffffff is 2^63-1, the largest size accepted. 21 consumed is 16 hex digits, plus
  // CRLF, plus 3 data bytes.
  auto s = d.feed("7fffffffffffffff\r\nabc", kNoLimit);
  EXPECT_EQ(s.state, State::kNeedMore);
  EXPECT_EQ(s.payload, 3u);
  EXPECT_EQ(s.consumed, 21u);
}

TEST(ChunkedDecoder, SizeLineBound) {
  // A size line of exactly 4096 bytes, its CRLF included, is accepted.
  const std::string ok = "5;" + std::string(4092, 'e') + "\r\nhello\r\n0\r\n\r\n";
  // "5;" (2), 4092 'e' and "\r\n" (2) make 4096.
  ASSERT_EQ(ok.find('\n') + 1, 4096u);
  Outcome o = feedAtOnce(ok);
  EXPECT_EQ(o.state, State::kDone);
  EXPECT_EQ(o.payload, 5u);
  EXPECT_EQ(feedBytewise(ok).state, State::kDone);

  // One byte more is an error, whether or not the line end has arrived.
  const std::string tooLong = "5;" + std::string(4093, 'e') + "\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(feedAtOnce(tooLong).state, State::kError);
  EXPECT_EQ(feedBytewise(tooLong).state, State::kError);
  EXPECT_EQ(feedAtOnce(std::string(5000, '0')).state, State::kError);
  Outcome e = feedAtOnce("5;" + std::string(5000, 'x'));
  EXPECT_EQ(e.state, State::kError);
  // The error comes as the line reaches 4097 bytes with no end in sight, so the decoder consumes
  // 4097 bytes, not all 5002.
  EXPECT_EQ(e.consumed, 4097u);
}

TEST(ChunkedDecoder, TrailerBound) {
  std::string trailer = "0\r\n";
  while (trailer.size() < 3 + 4096) trailer += "A: 0123456789\r\n";
  trailer += "\r\n";
  EXPECT_EQ(feedAtOnce(trailer).state, State::kError);
  EXPECT_EQ(feedAtOnce("0\r\n" + std::string(10000, 'A')).state, State::kError);
}

TEST(ChunkedDecoder, MaxPayloadStops) {
  const std::string body = "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n";
  ChunkedDecoder d;
  // Stops before the 5th payload byte: "a\r\n" and 4 data bytes taken.
  auto s = d.feed(body, 4);
  EXPECT_EQ(s.state, State::kNeedMore);
  EXPECT_EQ(s.payload, 4u);
  EXPECT_EQ(s.consumed, 7u);
  // The limit counts per call: 6 more bytes end the first chunk, and the framing after the last
  // counted byte is taken as far as the next payload byte.
  auto t = d.feed(std::string_view(body).substr(7), 6);
  EXPECT_EQ(t.state, State::kNeedMore);
  EXPECT_EQ(t.payload, 6u);
  // 6 more bytes finish the 10-byte chunk. Then "\r\n" (2) and "6\r\n" (3) are taken as framing,
  // stopping before the next payload byte, for 11 in all.
  EXPECT_EQ(t.consumed, 6u + 2 + 3);
  // This resumes at offset 18 with "abcdef\r\n0\r\n\r\n".
  auto u = d.feed(std::string_view(body).substr(7 + 11), kNoLimit);
  EXPECT_EQ(u.state, State::kDone);
  EXPECT_EQ(u.payload, 6u);
  EXPECT_EQ(7 + 11 + u.consumed, body.size());
}

TEST(ChunkedDecoder, MaxPayloadExactlyTheBody) {
  // A limit equal to the payload still lets the body end in the same call.
  const std::string body = "5\r\nhello\r\n0\r\n\r\nNEXT";
  ChunkedDecoder d;
  // The last allowed payload byte is also the last payload byte, so the last chunk and trailer end
  // are still consumed and only "NEXT" is left.
  auto s = d.feed(body, 5);
  EXPECT_EQ(s.state, State::kDone);
  EXPECT_EQ(s.payload, 5u);
  EXPECT_EQ(s.consumed, body.size() - 4);
}

TEST(ChunkedDecoder, MaxPayloadZero) {
  ChunkedDecoder d;
  auto s = d.feed("0\r\n\r\n", 0);
  EXPECT_EQ(s.state, State::kDone);
  EXPECT_EQ(s.consumed, 5u);

  ChunkedDecoder e;
  // With a limit of 0, the size line "5\r\n" is consumed but no data.
  auto t = e.feed("5\r\nhello\r\n0\r\n\r\n", 0);
  EXPECT_EQ(t.state, State::kNeedMore);
  EXPECT_EQ(t.payload, 0u);
  EXPECT_EQ(t.consumed, 3u);
}

TEST(ChunkedDecoder, ByteCapsAcrossCalls) {
  // The server's discard: at most 262,144 payload bytes, fed in 4,096-byte reads.
  const uint64_t kCap = 262144;
  std::string body;
  for (int i = 0; i < 100; ++i) body += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  body += "0\r\n\r\n";
  ChunkedDecoder d;
  uint64_t total = 0;
  size_t pos = 0;
  State st = State::kNeedMore;
  while (pos < body.size() && st == State::kNeedMore && total < kCap) {
    size_t n = std::min<size_t>(4096, body.size() - pos);
    auto s = d.feed(std::string_view(body).substr(pos, n), kCap - total);
    pos += s.consumed;
    total += s.payload;
    st = s.state;
  }
  EXPECT_EQ(st, State::kNeedMore);
  EXPECT_EQ(total, kCap);
}

TEST(ChunkedDecoder, FinalStatesStick) {
  ChunkedDecoder d;
  auto s = d.feed("0\r\n\r\nrest", kNoLimit);
  EXPECT_EQ(s.state, State::kDone);
  EXPECT_EQ(s.consumed, 5u);
  // Once kDone is reached, later input is neither consumed nor counted.
  auto t = d.feed("5\r\nhello", kNoLimit);
  EXPECT_EQ(t.consumed, 0u);
  EXPECT_EQ(t.payload, 0u);
  EXPECT_EQ(t.state, State::kDone);
  EXPECT_EQ(d.state(), State::kDone);

  ChunkedDecoder e;
  // kError sticks the same way, even for a valid body fed afterwards.
  EXPECT_EQ(e.feed("zz", kNoLimit).state, State::kError);
  auto u = e.feed("0\r\n\r\n", kNoLimit);
  EXPECT_EQ(u.consumed, 0u);
  EXPECT_EQ(u.state, State::kError);
}

TEST(ChunkedDecoder, EmptyInput) {
  ChunkedDecoder d;
  auto s = d.feed("", kNoLimit);
  // Empty input consumes nothing and asks for more; it is not an error.
  EXPECT_EQ(s.consumed, 0u);
  EXPECT_EQ(s.state, State::kNeedMore);
}

}  // namespace
}  // namespace http
