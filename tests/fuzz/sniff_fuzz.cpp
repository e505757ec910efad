// Content sniffing over arbitrary file heads: a type must always come out, and only the first
// kSniffLength bytes may decide it, since that is all the file handler reads.
#include "platform/mime/sniff.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sample = fuzz::asText(data, size);
  const std::string_view type = mime::sniffContentType(sample);
  fuzz::require(!type.empty(), "a type always comes out");
  const size_t row = mime::detail::matchingSignatureRow(sample);
  fuzz::require(row <= mime::detail::kSignatureCount, "the row is one of the table's");
  fuzz::require((row == 0) == (type == "application/octet-stream"), "no row means the fallback type");
  fuzz::require(mime::sniffContentType(sample.substr(0, mime::kSniffLength)) == type,
                "only the first kSniffLength bytes decide");
  return 0;
}
