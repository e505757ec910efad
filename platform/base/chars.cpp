#include "platform/base/chars.h"

#include <algorithm>
#include <limits>

namespace base {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  // A word without a byte below 0x20 and without 0x7f is all value bytes, which is nearly every
  // word; only the others are looked at byte by byte (a tab is allowed).
  const auto plain = [](unsigned char c) { return isFieldValueByte(c); };
  if (s.size() < sizeof(uint64_t)) return std::all_of(s.begin(), s.end(), plain);
  return words::allWords(s, [&](const char* at) {
    const uint64_t w = words::load(at);
    return !(words::anyByteBelow(w, 0x20) || words::anyByteIs(w, 0x7f)) || std::all_of(at, at + sizeof w, plain);
  });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// Length of the Unicode white space character that starts `s`, or 0.
size_t leadingSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && s.size() >= 3 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && s.size() >= 3) {
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  }
  if (c == 0xe3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode white space character that ends `s`, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (leadingSpace(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value parses too.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // value * 10 - digit stays at or above kMin exactly when value is above kMin / 10, or equal to
  // it with a digit no larger than the last one of kMin.
  constexpr int64_t kLimit = kMin / 10;
  constexpr int kLastDigit = -static_cast<int>(kMin % 10);
  int64_t value = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value < kLimit || (value == kLimit && digit > kLastDigit)) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

namespace {
constexpr bool isTokenDelimiter(char c) { return c == ' ' || c == ',' || c == '\t'; }
}  // namespace

bool holdsToken(std::string_view value, std::string_view token) {
  if (token.empty() || value.size() < token.size()) return false;
  for (size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (i > 0 && !isTokenDelimiter(value[i - 1])) continue;
    if (!equalsIgnoreCase(value.substr(i, token.size()), token)) continue;
    size_t end = i + token.size();
    if (end == value.size() || isTokenDelimiter(value[end])) return true;
  }
  return false;
}

bool listsToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view element = trimOws(value.substr(0, comma));
    bool ascii = true;
    for (char c : element) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && equalsIgnoreCase(element, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace base
