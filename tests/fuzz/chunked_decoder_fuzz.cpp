// The chunked body decoder fed the same bytes whole, byte by byte, and in random pieces under
// random payload limits. The connection feeds it whatever each read gave and caps the payload it
// is willing to throw away, so the outcome must not depend on either.
//
// Input: byte 0 seeds the pieces and limits; the rest is the body.
#include <limits>

#include "platform/http/chunked_decoder.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using http::ChunkedDecoder;

struct Outcome {
  size_t consumed = 0;
  uint64_t payload = 0;
  ChunkedDecoder::State state = ChunkedDecoder::State::kNeedMore;
};

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Feeds `body` in pieces whose lengths and payload limits come from `next`, as a connection would:
// the bytes a call left are offered again with the next piece.
template <typename Next>
Outcome feedInPieces(std::string_view body, Next next) {
  ChunkedDecoder decoder;
  Outcome out;
  size_t offered = 0;  // bytes of `body` offered so far
  while (out.state == ChunkedDecoder::State::kNeedMore && out.consumed < body.size()) {
    const auto [length, limit] = next(body.size() - out.consumed);
    offered = std::max(offered, out.consumed + length);
    const std::string_view in = body.substr(out.consumed, offered - out.consumed);
    const ChunkedDecoder::Step step = decoder.feed(in, limit);
    fuzz::require(step.consumed <= in.size() && step.payload <= step.consumed, "a step stays within its input");
    fuzz::require(step.payload <= limit, "a step keeps to its payload limit");
    fuzz::require(step.state == decoder.state(), "the step reports the decoder's state");
    if (step.state == ChunkedDecoder::State::kNeedMore && step.consumed < in.size()) {
      fuzz::require(step.payload == limit, "a step that stops short has reached its limit");
    }
    out.consumed += step.consumed;
    out.payload += step.payload;
    out.state = step.state;
  }
  if (out.state != ChunkedDecoder::State::kNeedMore) {
    const ChunkedDecoder::Step after = decoder.feed(body.substr(out.consumed), kNoLimit);
    fuzz::require(after.consumed == 0 && after.payload == 0 && after.state == out.state,
                  "a finished decoder takes nothing more");
  }
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.consumed == b.consumed && a.payload == b.payload && a.state == b.state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::SplitMix random(data[0] * 0x100000001ull + size);
  const std::string_view body = fuzz::asText(data + 1, size - 1);

  const Outcome whole = feedInPieces(body, [](size_t left) { return std::pair<size_t, uint64_t>{left, kNoLimit}; });
  fuzz::require(whole.state != ChunkedDecoder::State::kNeedMore || whole.consumed == body.size(),
                "an unfinished body takes every byte");
  const Outcome bytes = feedInPieces(body, [](size_t) { return std::pair<size_t, uint64_t>{1, kNoLimit}; });
  fuzz::require(same(whole, bytes), "whole and byte by byte agree");
  const Outcome pieces = feedInPieces(body, [&](size_t left) {
    return std::pair<size_t, uint64_t>{1 + random.below(left), random.below(4) == 0 ? 0 : random.below(64)};
  });
  fuzz::require(same(whole, pieces), "whole and random pieces under payload limits agree");
  return 0;
}
