#include "platform/http/escape.h"

#include <array>

namespace http {

namespace {

constexpr std::array<bool, 256> makeKeep(std::string_view extra) {
  std::array<bool, 256> keep{};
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

std::string escapeWith(std::string_view in, const std::array<bool, 256>& keep) {
  // Runs of bytes kept as they are go in whole; most texts are one such run.
  std::string out;
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (keep[c]) continue;
    if (out.empty()) out.reserve(in.size() + 16);
    out.append(in.substr(run, i - run));
    appendPercentByte(out, c);
    run = i + 1;
  }
  if (run == 0) return std::string(in);
  out.append(in.substr(run));
  return out;
}

}  // namespace

void appendPercentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::string escapePath(std::string_view path) { return escapeWith(path, kPathKeep); }
std::string escapeHost(std::string_view host) { return escapeWith(host, kHostKeep); }
std::string escapeUserName(std::string_view name) { return escapeWith(name, kUserKeep); }

}  // namespace http
