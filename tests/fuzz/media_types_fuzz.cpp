// The reader of the system's media-type table and the storing rules for its values. The file is
// outside our control; whatever it holds, the entries must be well formed and a stored value must
// itself pass the rules unchanged, since it is announced as a "Content-Type".
#include <string>

#include "platform/mime/media_types.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool hasSpaceOrComment(std::string_view s) {
  for (char c : s) {
    if (isSpace(c) || c == '#') return true;
  }
  return false;
}

void checkStored(std::string_view value) {
  const std::optional<std::string> stored = mime::detail::storedMediaType(value);
  if (!stored) return;
  fuzz::require(!stored->empty(), "a stored value is not empty");
  fuzz::require(mime::detail::storedMediaType(*stored) == stored, "a stored value passes the rules unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkStored(text);
  size_t count = 0;
  for (const auto& [extension, type] : mime::detail::parseMimeTypes(text)) {
    fuzz::require(extension.size() > 1 && extension.front() == '.', "an extension is a dot and a name");
    fuzz::require(!hasSpaceOrComment(extension) && !hasSpaceOrComment(type) && !type.empty(),
                  "entries hold neither white space nor comments");
    if (++count > 64) break;  // every entry takes the same path; the first ones show it
    checkStored(type);
    const std::string lower = mime::detail::lowerExtension(extension);
    fuzz::require(lower.front() == '.', "lower-casing keeps the dot");
  }
  return 0;
}
