// HTTP-date reading, checked against writing: the "Last-Modified" that the server writes is what
// clients send back in conditional requests, so a written date must read as the same second. The
// input is the text read, and its first 8 bytes are also an instant written.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/http/http_date.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// A fixed stand-in for the server's local zone, with abbreviations of three, four and five letters.
const http::LocalZones kZones = {{"PST", -8 * 3600}, {"PDT", -7 * 3600}, {"AEST", 10 * 3600}, {"NZDT", 13 * 3600},
                                 {"CHADT", 13 * 3600 + 45 * 60}};

// The whole seconds that base::Instant spans on either side of the epoch.
constexpr int64_t kSpanSeconds = 9'223'372'036;

int64_t wholeSeconds(base::Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Any instant at all, as a file's modification time may be, is written so that it reads back.
void checkWritten(base::Instant t) {
  const std::string written = http::formatHttpDate(t);
  fuzz::require(written.size() == http::kHttpDateLength, "a written date has its fixed length");
  const std::optional<base::Instant> back = http::parseHttpDate(written, kZones);
  fuzz::require(back.has_value(), "a written date reads back");
  // Except in the span's first, partial second: its whole second lies outside the span, and
  // reading clamps it to the first whole second inside.
  const int64_t expected = std::max<int64_t>(wholeSeconds(t), -kSpanSeconds);
  fuzz::require(wholeSeconds(*back) == expected, "a written date reads back as the same second");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (size >= sizeof(int64_t)) {
    int64_t nanos;
    std::memcpy(&nanos, data, sizeof nanos);
    checkWritten(base::Instant(std::chrono::nanoseconds(nanos)));
  }
  const std::optional<http::HttpDateTime> exact = http::parseHttpDateTime(text, kZones);
  const std::optional<base::Instant> instant = http::parseHttpDate(text, kZones);
  fuzz::require(exact.has_value() == instant.has_value(), "both readers accept the same values");
  if (!exact) return 0;
  fuzz::require(exact->nanoseconds >= 0 && exact->nanoseconds < 1'000'000'000, "nanoseconds below one second");

  // Inside base::Instant's span the two readers give the same second.
  if (exact->seconds >= -kSpanSeconds && exact->seconds <= kSpanSeconds) {
    fuzz::require(wholeSeconds(*instant) == exact->seconds, "the instant is the date read");
  }

  checkWritten(*instant);
  return 0;
}
