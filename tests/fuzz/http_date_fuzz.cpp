// HTTP-date reading, checked against writing: the "Last-Modified" that the server writes is what
// clients send back in conditional requests, so a written date must read as the same second.
#include <chrono>
#include <optional>
#include <string>

#include "platform/http/http_date.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// A fixed stand-in for the server's local zone, with abbreviations of three, four and five letters.
const http::LocalZones kZones = {{"PST", -8 * 3600}, {"PDT", -7 * 3600}, {"AEST", 10 * 3600}, {"NZDT", 13 * 3600},
                                 {"CHADT", 13 * 3600 + 45 * 60}};

int64_t wholeSeconds(base::Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::optional<http::HttpDateTime> exact = http::parseHttpDateTime(text, kZones);
  const std::optional<base::Instant> instant = http::parseHttpDate(text, kZones);
  fuzz::require(exact.has_value() == instant.has_value(), "both readers accept the same values");
  if (!exact) return 0;
  fuzz::require(exact->nanoseconds >= 0 && exact->nanoseconds < 1'000'000'000, "nanoseconds below one second");

  // Inside base::Instant's span the two readers give the same second.
  constexpr int64_t kSpanSeconds = 9'223'372'035;
  if (exact->seconds > -kSpanSeconds && exact->seconds < kSpanSeconds) {
    fuzz::require(wholeSeconds(*instant) == exact->seconds, "the instant is the date read");
  }

  const std::string written = http::formatHttpDate(*instant);
  fuzz::require(written.size() == http::kHttpDateLength, "a written date has its fixed length");
  const std::optional<base::Instant> back = http::parseHttpDate(written, kZones);
  fuzz::require(back.has_value(), "a written date reads back");
  fuzz::require(wholeSeconds(*back) == wholeSeconds(*instant), "a written date reads back as the same second");
  return 0;
}
