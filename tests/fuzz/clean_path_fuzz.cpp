// Lexical path cleaning. The file handler confines requests to the video directory by cleaning a
// rooted path, so a rooted result that could still climb would be a way out of it.
#include <string>

#include "platform/base/clean_path.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path = fuzz::asText(data, size);
  const std::string clean = base::cleanPath(path);

  fuzz::require(!clean.empty(), "never empty");
  fuzz::require(base::cleanPath(clean) == clean, "cleaning is idempotent");
  fuzz::require(clean.size() <= path.size() || clean == ".", "cleaning never lengthens a path");
  fuzz::require(clean.find("//") == std::string::npos, "no doubled slash");
  fuzz::require(clean == "/" || !clean.ends_with('/'), "no trailing slash but the root");
  fuzz::require(clean == "." || !(clean == "./" || clean.starts_with("./") || clean.find("/./") != std::string::npos ||
                                  clean.ends_with("/.")),
                "no \".\" element");

  const bool rooted = path.starts_with('/');
  fuzz::require(rooted == clean.starts_with('/'), "rooted exactly when the input is");
  if (rooted) {
    fuzz::require(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), "a rooted path cannot climb");
  }
  return 0;
}
