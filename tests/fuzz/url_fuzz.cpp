// Target division and the URL's textual form. The log line's text of an origin-form target must
// read back as the same path and query, or the log would show a request that was never made.
//
// Input: byte 0 bit 0 says the method is CONNECT; the rest is the target.
#include <optional>
#include <string>

#include "platform/http/url.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool isConnect = (data[0] & 1) != 0;
  const std::string_view target = fuzz::asText(data + 1, size - 1);

  const std::optional<http::Url> url = http::parseRequestTarget(target, isConnect);
  if (!url) return 0;
  const std::string text = http::urlText(*url);
  fuzz::require(http::percentDecode(http::escapedPath(*url)) == url->path,
                "the log form of the path decodes to the path");

  if (isConnect || !target.starts_with('/')) return 0;
  const std::optional<http::Url> again = http::parseRequestTarget(text, false);
  fuzz::require(again.has_value(), "the text of an origin-form target divides again");
  fuzz::require(again->path == url->path, "the text keeps the path");
  fuzz::require(again->rawQuery == url->rawQuery && again->forceQuery == url->forceQuery, "the text keeps the query");
  fuzz::require(again->scheme.empty() && again->host.empty() && !again->hasUser, "the text stays in origin form");
  fuzz::require(http::urlText(*again) == text, "the text is a fixed point");
  return 0;
}
