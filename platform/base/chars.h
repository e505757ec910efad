// Byte classes and small text helpers shared by the parsers. Everything here is ASCII-only and
// locale-free: HTTP's grammar is defined over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace base {

namespace detail {
constexpr std::array<bool, 256> makeClass(std::string_view extra, bool alnum) {
  std::array<bool, 256> table{};
  if (alnum) {
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
  }
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}
inline constexpr auto kToken = makeClass("!#$%&'*+-.^_`|~", true);
inline constexpr auto kHost = makeClass("!$%&'()*+,-.:;=[]_~", true);
}  // namespace detail

// RFC 7230 tchar: methods and field names.
constexpr bool isTokenChar(unsigned char c) { return detail::kToken[c]; }
// Bytes allowed in the value of "Host".
constexpr bool isHostByte(unsigned char c) { return detail::kHost[c]; }
// RFC 7230 field-value bytes: everything but the controls other than tab.
constexpr bool isFieldValueByte(unsigned char c) { return !((c < 0x20 && c != '\t') || c == 0x7f); }

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// Word-at-a-time scans: a text is looked at eight bytes at a time, and a word is looked at byte by
// byte only when a cheap test on the whole word says it may hold what is searched for.
namespace words {
inline constexpr uint64_t kOnes = 0x0101010101010101u;
// Whether any byte of `w` is below `limit`, which is at most 0x80.
constexpr bool anyByteBelow(uint64_t w, uint8_t limit) { return ((w - kOnes * limit) & ~w & kOnes * 0x80) != 0; }
constexpr bool anyByteIs(uint64_t w, uint8_t b) { return anyByteBelow(w ^ (kOnes * b), 1); }
// True when `wordOk`, given the address of eight bytes, holds for every word of `s`, which has at
// least eight bytes; the last word may overlap the one before it, which a test that only looks
// does not mind.
template <typename WordOk>
bool allWords(std::string_view s, WordOk wordOk) {
  const size_t last = s.size() - sizeof(uint64_t);
  for (size_t i = 0; i < last; i += sizeof(uint64_t)) {
    if (!wordOk(s.data() + i)) return false;
  }
  return wordOk(s.data() + last);
}
inline uint64_t load(const char* at) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}
}  // namespace words

bool isToken(std::string_view s);
// Every byte is a field-value byte (isFieldValueByte); true for the empty text.
bool isFieldValue(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string asciiLower(std::string_view s);

// Trims spaces and tabs (the optional white space of RFC 7230).
std::string_view trimOws(std::string_view s);
// Trims white space as Unicode defines it, for UTF-8 text: ASCII space, tab, line breaks, VT, FF,
// U+0085, U+00A0 and the other White_Space code points.
std::string_view trimUnicodeSpace(std::string_view s);

// A decimal integer with an optional leading '+' or '-' and at least one digit, that fits in a
// signed 64-bit integer. Anything else, including surrounding white space, gives no value.
std::optional<int64_t> parseInt64(std::string_view s);

// True when `token` occurs in `value` without regard to ASCII case, delimited on both sides by the
// value's ends or by a space, comma or tab.
bool holdsToken(std::string_view value, std::string_view token);
// True when one comma-separated element of `value`, trimmed of spaces and tabs, equals `token`
// without regard to ASCII case; an element with a byte from 0x80 up never matches.
bool listsToken(std::string_view value, std::string_view token);

}  // namespace base
