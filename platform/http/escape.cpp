/*
 * Percent-escapes URL parts with per-part tables of bytes to keep, built at compile time.
 * appendEscaped copies each run of kept bytes whole and writes "%XX" for each other byte.
 * isEscapedPath walks a path the same way, comparing against a given text instead of building one.
 */
#include "platform/http/escape.h"

#include <algorithm>
#include <array>

namespace http {

namespace {

using KeepSet = std::array<bool, 256>;

// Casting to unsigned char lets bytes from 0x80 up index 128..255 rather than a negative slot;
// bytes in no set stay false and get escaped.
constexpr KeepSet makeKeep(std::string_view extra) {
  KeepSet keep{};
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (char c : std::string_view("-._~")) keep[static_cast<unsigned char>(c)] = true;
  for (char c : extra) keep[static_cast<unsigned char>(c)] = true;
  return keep;
}

constexpr auto kPathKeep = makeKeep("$&+,/:;=@");
constexpr auto kHostKeep = makeKeep("!$&'()*+,;=:[]<>\"");
constexpr auto kUserKeep = makeKeep("$&+,;=");

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, std::string_view in, const KeepSet& keep) {
  // Runs of bytes kept as they are go in whole; most texts are one such run.
  if (in.empty()) return;  // the host of most request targets
  const auto kept = [&keep](char c) { return keep[static_cast<unsigned char>(c)]; };
  auto run = in.begin();
  while (true) {
    const auto stop = std::find_if_not(run, in.end(), kept);
    // Reserves only when the first run stops short of the end, so texts needing no escape never
    // reserve; the 16 extra bytes leave room for a few escapes.
    if (stop != in.end() && run == in.begin()) out.reserve(out.size() + in.size() + 16);  // escapes lengthen it
    out.append(run, stop);
    if (stop == in.end()) return;
    appendPercentByte(out, static_cast<unsigned char>(*stop));
    run = stop + 1;
  }
}

std::string escapeWith(std::string_view in, const KeepSet& keep) {
  std::string out;
  appendEscaped(out, in, keep);
  return out;
}

}  // namespace

void appendPercentByte(std::string& out, unsigned char c) {
  out.push_back('%');
  // High nibble, then low nibble: byte 0x20 (space) gives "%20", and 0xE9 gives "%E9".
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 15]);
}

std::string escapePath(std::string_view path) { return escapeWith(path, kPathKeep); }
std::string escapeHost(std::string_view host) { return escapeWith(host, kHostKeep); }
std::string escapeUserName(std::string_view name) { return escapeWith(name, kUserKeep); }

void appendEscapedPath(std::string& out, std::string_view path) { appendEscaped(out, path, kPathKeep); }
void appendEscapedHost(std::string& out, std::string_view host) { appendEscaped(out, host, kHostKeep); }
void appendEscapedUserName(std::string& out, std::string_view name) { appendEscaped(out, name, kUserKeep); }

bool isEscapedPath(std::string_view escaped, std::string_view path) {
  const auto kept = [](char c) { return kPathKeep[static_cast<unsigned char>(c)]; };
  size_t at = 0;  // next byte of `escaped`
  for (auto run = path.begin();;) {
    // A run of kept bytes stands for itself.
    const auto stop = std::find_if_not(run, path.end(), kept);
    const std::string_view same(run, stop);
    // substr clamps at the end of `escaped`, so a too-short text yields a shorter view that fails
    // the comparison.
    if (escaped.substr(at, same.size()) != same) return false;
    at += same.size();
    // At the end of the path the escaped text must be used up too, so a trailing extra byte makes
    // it false.
    if (stop == path.end()) return at == escaped.size();
    const auto c = static_cast<unsigned char>(*stop);
    // The size check comes first so the three reads stay in bounds; path "a b" matches only
    // "a%20b".
    if (escaped.size() - at < 3 || escaped[at] != '%' || escaped[at + 1] != kHexDigits[c >> 4] ||
        escaped[at + 2] != kHexDigits[c & 15]) {
      return false;
    }
    at += 3;
    run = stop + 1;
  }
}

}  // namespace http
