// Micro-benchmarks of the parsers that every request passes through: the request head, the target
// and its log form, the Range value, HTTP-dates of conditional requests, and content sniffing.
//
//   <builddir>/bench/parsers_bench --benchmark_min_time=0.5s
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/files/byte_ranges.h"
#include "platform/http/http_date.h"
#include "platform/http/request_head.h"
#include "platform/http/url.h"
#include "platform/mime/sniff.h"

namespace {

// What a desktop browser sends for a segment of a stream played from another origin.
constexpr std::string_view kBrowserHead =
    "GET /video/1080p/segment-00042.m4s?session=8f3a2c HTTP/1.1\r\n"
    "Host: media.example.test:9000\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: */*\r\n"
    "Origin: https://player.example.test\r\n"
    "Sec-Fetch-Site: same-site\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: https://player.example.test/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    "Range: bytes=1048576-2097151\r\n"
    "If-Range: Tue, 14 May 2024 10:21:07 GMT\r\n"
    "\r\n";

// The smallest head a load generator sends.
constexpr std::string_view kMinimalHead = "GET /manifest.mpd HTTP/1.1\r\nHost: localhost:9000\r\n\r\n";

void headParse(benchmark::State& state, std::string_view text) {
  http::HeadInput in;
  in.buffer = text;
  for (auto _ : state) {
    http::HeadResult r = http::parseRequestHead(in);
    benchmark::DoNotOptimize(r);
    if (r.status != http::HeadStatus::kDone) state.SkipWithError("head not accepted");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_HeadBrowser(benchmark::State& state) { headParse(state, kBrowserHead); }
BENCHMARK(BM_HeadBrowser);

void BM_HeadMinimal(benchmark::State& state) { headParse(state, kMinimalHead); }
BENCHMARK(BM_HeadMinimal);

// The head arriving in pieces of `range(0)` bytes, each call resuming where the last stopped:
// the cost of a slow or fragmenting client over one that sends the head whole.
void BM_HeadBrowserPieces(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    http::HeadInput in;
    http::HeadResult r;
    for (size_t end = piece;; end += piece) {
      in.buffer = kBrowserHead.substr(0, end);
      r = http::parseRequestHead(in);
      if (r.status != http::HeadStatus::kNeedMore) break;
      in.searchFrom = r.searchFrom;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserHead.size()));
}
BENCHMARK(BM_HeadBrowserPieces)->Arg(64)->Arg(512);

void targetParse(benchmark::State& state, std::string_view target) {
  for (auto _ : state) {
    auto url = http::parseRequestTarget(target, false);
    benchmark::DoNotOptimize(url);
    if (!url) state.SkipWithError("target refused");
  }
}

void BM_TargetSegment(benchmark::State& state) { targetParse(state, "/video/1080p/segment-00042.m4s?session=8f3a2c"); }
BENCHMARK(BM_TargetSegment);

void BM_TargetEscaped(benchmark::State& state) { targetParse(state, "/Videos%20Archive/Caf%C3%A9%20night/seg%2042.m4s"); }
BENCHMARK(BM_TargetEscaped);

void BM_TargetAbsolute(benchmark::State& state) {
  targetParse(state, "http://media.example.test:9000/video/1080p/segment-00042.m4s?session=8f3a2c");
}
BENCHMARK(BM_TargetAbsolute);

// The log line's URL text, written once per request.
void urlTextOf(benchmark::State& state, std::string_view target) {
  const auto url = http::parseRequestTarget(target, false);
  if (!url) {
    state.SkipWithError("target refused");
    return;
  }
  for (auto _ : state) {
    std::string text = http::urlText(*url);
    benchmark::DoNotOptimize(text);
  }
}

void BM_UrlTextSegment(benchmark::State& state) { urlTextOf(state, "/video/1080p/segment-00042.m4s?session=8f3a2c"); }
BENCHMARK(BM_UrlTextSegment);

void BM_UrlTextEscaped(benchmark::State& state) { urlTextOf(state, "/Videos%20Archive/Caf%C3%A9%20night/seg%2042.m4s"); }
BENCHMARK(BM_UrlTextEscaped);

void rangeParse(benchmark::State& state, std::string_view value) {
  constexpr int64_t kSize = 20 * 1024 * 1024;
  for (auto _ : state) {
    files::ParsedRanges r = files::parseByteRanges(value, kSize);
    benchmark::DoNotOptimize(r);
    if (r.error) state.SkipWithError("range refused");
  }
}

void BM_RangeSingle(benchmark::State& state) { rangeParse(state, "bytes=1048576-2097151"); }
BENCHMARK(BM_RangeSingle);

void BM_RangeSuffix(benchmark::State& state) { rangeParse(state, "bytes=-500"); }
BENCHMARK(BM_RangeSuffix);

void BM_RangeMulti(benchmark::State& state) { rangeParse(state, "bytes=0-99, 200-299, 4096-8191, 1048576-, -512"); }
BENCHMARK(BM_RangeMulti);

void dateParse(benchmark::State& state, std::string_view text) {
  const http::LocalZones& zones = http::systemLocalZones();
  for (auto _ : state) {
    auto t = http::parseHttpDate(text, zones);
    benchmark::DoNotOptimize(t);
    if (!t) state.SkipWithError("date refused");
  }
}

void BM_DateImfFixdate(benchmark::State& state) { dateParse(state, "Tue, 14 May 2024 10:21:07 GMT"); }
BENCHMARK(BM_DateImfFixdate);

void BM_DateRfc850(benchmark::State& state) { dateParse(state, "Tuesday, 14-May-24 10:21:07 GMT"); }
BENCHMARK(BM_DateRfc850);

void BM_DateAsctime(benchmark::State& state) { dateParse(state, "Tue May 14 10:21:07 2024"); }
BENCHMARK(BM_DateAsctime);

// A date that is none of the three forms, as an If-Modified-Since of a careless client: every
// form is tried before it is given up.
void BM_DateRefused(benchmark::State& state) {
  const http::LocalZones& zones = http::systemLocalZones();
  for (auto _ : state) {
    auto t = http::parseHttpDate("2024-05-14T10:21:07Z", zones);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DateRefused);

void sniff(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    std::string_view type = mime::sniffContentType(data);
    benchmark::DoNotOptimize(type);
  }
}

std::string mp4Start() {
  // An ISO base media file starts with its "ftyp" box: size, type, major brand, minor version.
  std::string s("\x00\x00\x00\x20" "ftypiso5\x00\x00\x02\x00" "iso5iso6mp41dash", 32);
  s.resize(mime::kSniffLength, '\x11');
  return s;
}

std::string htmlStart() {
  std::string s = "\n\n  <!DOCTYPE html><html><head><title>Stream</title></head><body>";
  s.resize(mime::kSniffLength, 'x');
  return s;
}

std::string binaryStart() {
  // No signature matches: the whole table is tried, then the binary-byte scan decides.
  std::string s(mime::kSniffLength, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  s[0] = '\x47';  // an MPEG transport stream sync byte, which has no signature here
  return s;
}

std::string textStart() {
  std::string s;
  while (s.size() < mime::kSniffLength) s += "#EXTM3U plain text that matches no signature row ";
  s.resize(mime::kSniffLength);
  return s;
}

void BM_SniffMp4(benchmark::State& state) { sniff(state, mp4Start()); }
BENCHMARK(BM_SniffMp4);

void BM_SniffHtml(benchmark::State& state) { sniff(state, htmlStart()); }
BENCHMARK(BM_SniffHtml);

void BM_SniffBinary(benchmark::State& state) { sniff(state, binaryStart()); }
BENCHMARK(BM_SniffBinary);

void BM_SniffText(benchmark::State& state) { sniff(state, textStart()); }
BENCHMARK(BM_SniffText);

}  // namespace

BENCHMARK_MAIN();
