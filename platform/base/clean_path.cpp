#include "platform/base/clean_path.h"

#include <algorithm>

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Request paths nearly always are clean, and then need no rebuilding.
  if (isClean(path)) return std::string(path);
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

bool isClean(std::string_view path) {
  if (path == "/" || path == ".") return true;
  if (path.empty() || path.back() == '/') return false;
  // Only the leading elements of a relative path may be ".."; anywhere else it would go.
  bool mayClimb = path.front() != '/';
  for (auto start = path.begin() + (mayClimb ? 0 : 1);;) {
    // Elements are short: a plain search beats a call to memchr.
    const auto end = std::find(start, path.end(), '/');
    const std::string_view element(start, end);
    if (element.empty() || element == ".") return false;
    if (element != "..") {
      mayClimb = false;
    } else if (!mayClimb) {
      return false;
    }
    if (end == path.end()) return true;
    start = end + 1;
  }
}

}  // namespace base
