#include "platform/http/header_fields.h"

#include <algorithm>

#include "platform/base/chars.h"

namespace http {

std::string canonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!base::isToken(name)) return key;
  bool upper = true;
  for (char& c : key) {
    c = upper ? base::toUpper(c) : base::toLower(c);
    upper = c == '-';
  }
  return key;
}

namespace {

// A stored name is canonical whenever it is a token, and the canonical form of a token depends
// only on its lower-cased form; so a token key matches a stored name ignoring case, and any other
// key only byte for byte.
bool sameName(std::string_view stored, std::string_view key, bool keyIsToken) {
  return keyIsToken ? base::equalsIgnoreCase(stored, key) : stored == key;
}

}  // namespace

void HeaderFields::add(std::string_view name, std::string_view value) {
  entries_.push_back(Field{canonicalHeaderKey(name), std::string(value)});
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HeaderFields::remove(std::string_view name) {
  bool token = base::isToken(name);
  std::erase_if(entries_, [&](const Field& f) { return sameName(f.name, name, token); });
}

const std::string* HeaderFields::find(std::string_view name) const {
  bool token = base::isToken(name);
  for (const Field& f : entries_) {
    if (sameName(f.name, name, token)) return &f.value;
  }
  return nullptr;
}

std::string_view HeaderFields::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

size_t HeaderFields::count(std::string_view name) const {
  bool token = base::isToken(name);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Field& f) { return sameName(f.name, name, token); }));
}

std::vector<std::string_view> HeaderFields::values(std::string_view name) const {
  bool token = base::isToken(name);
  std::vector<std::string_view> out;
  for (const Field& f : entries_) {
    if (sameName(f.name, name, token)) out.push_back(f.value);
  }
  return out;
}

}  // namespace http
