#include "platform/base/clean_path.h"

namespace base {

namespace {

// Whether a rooted path is already in its clean form: every element neither empty nor "." nor
// "..", and no trailing slash. Request paths nearly always are, and then need no rebuilding.
bool isCleanRooted(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return path == "/";
  size_t elementStart = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view element = path.substr(elementStart, i - elementStart);
    if (element.empty() || element == "." || element == "..") return false;
    elementStart = i + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (isCleanRooted(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." may no longer back up: past the root, or past leading ".." elements
  // of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        size_t cut = out.rfind('/');
        cut = (cut == std::string::npos || cut < floor) ? floor : cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace base
