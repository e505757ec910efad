// Header fields: names in canonical form, each name with its list of values in the order added.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The canonical form of a field name: when every byte is a token character, the first letter and
// every letter after a '-' are upper-cased and all others lower-cased ("content-type" ->
// "Content-Type"); a name holding any other byte is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The names the server sets or looks up, in canonical form and in byte order, so that their ids
// (their places counted from 1) order as the names do.
inline constexpr std::array<std::string_view, 21> kKnownNames = {
    "Accept-Ranges", "Access-Control-Allow-Origin", "Connection", "Content-Encoding", "Content-Length",
    "Content-Range", "Content-Type", "Etag", "Expect", "Host", "If-Match", "If-Modified-Since",
    "If-None-Match", "If-Range", "If-Unmodified-Since", "Last-Modified", "Location", "Range",
    "Trailer", "Transfer-Encoding", "X-Content-Type-Options"};

namespace detail {
// The ids of the known names by length, so that a name is compared with the few of its length.
inline constexpr size_t kLongestKnownName = 27;
inline constexpr auto kKnownNamesByLength = [] {
  std::array<std::array<uint8_t, 4>, kLongestKnownName + 1> byLength{};
  for (size_t i = 0; i < kKnownNames.size(); ++i) {
    auto& ids = byLength.at(kKnownNames[i].size());
    size_t k = 0;
    while (ids.at(k) != 0) ++k;  // no constant if a length had more names than room
    ids.at(k) = static_cast<uint8_t>(i + 1);
  }
  return byLength;
}();
}  // namespace detail

// The id of a name spelt exactly as one of kKnownNames, else 0.
constexpr uint8_t knownNameId(std::string_view name) {
  if (name.size() > detail::kLongestKnownName) return 0;
  for (uint8_t id : detail::kKnownNamesByLength[name.size()]) {
    if (id == 0) break;
    // The first byte settles most misses without a call to compare the rest.
    if (kKnownNames[id - 1][0] == name[0] && kKnownNames[id - 1] == name) return id;
  }
  return 0;
}

// A field name as a look-up key. A name spelt in the code is recognised when the program is
// compiled, so the server's own look-ups compare ids, not text; any other text is looked at when
// the key is made.
class FieldName {
 public:
  template <size_t N>
  consteval FieldName(const char (&name)[N]) : text_(name, N - 1), known_(knownNameId(text_)) {}  // NOLINT
  FieldName(std::string_view name) : text_(name), known_(knownNameId(name)) {}                   // NOLINT
  FieldName(const std::string& name) : FieldName(std::string_view(name)) {}                      // NOLINT

  std::string_view text() const { return text_; }
  uint8_t known() const { return known_; }

 private:
  std::string_view text_;
  uint8_t known_;
};

struct Field {
  std::string name;
  std::string value;
  uint8_t known = 0;  // the name's id among kKnownNames, 0 for any other name
  bool token = false;  // the name is a token (and so held in canonical form)
  bool operator==(const Field&) const = default;
};

// One entry per value: a name with three values is three entries, in the order they were added.
// Lookups take any spelling of a name, as a lookup of its canonical form. Entries taken out keep
// their memory for the next ones added, so that a list cleared and refilled for every request
// allocates nothing once it has held as many fields as long.
class HeaderFields {
 public:
  HeaderFields() = default;
  HeaderFields(const HeaderFields&) = default;
  HeaderFields& operator=(const HeaderFields&) = default;
  // A list moved from is empty, not a count of fields it no longer holds.
  HeaderFields(HeaderFields&& other) noexcept
      : entries_(std::move(other.entries_)), count_(std::exchange(other.count_, 0)) {}
  HeaderFields& operator=(HeaderFields&& other) noexcept {
    entries_ = std::move(other.entries_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  // Appends a value under the name's canonical form.
  void add(FieldName name, std::string_view value);
  // Replaces all values of the name with one.
  void set(FieldName name, std::string_view value);
  void remove(FieldName name);

  // The first value, or nullptr when the name is absent. Inline for the server's own look-ups,
  // which are many per answer and compare one byte per field.
  const std::string* find(FieldName name) const {
    if (name.known() == 0) return findText(name);
    for (const Field& f : entries()) {
      if (f.known == name.known()) return &f.value;
    }
    return nullptr;
  }
  // The first value, or the empty text when the name is absent.
  std::string_view get(FieldName name) const {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  bool has(FieldName name) const { return find(name) != nullptr; }
  size_t count(FieldName name) const;
  std::vector<std::string_view> values(FieldName name) const;

  std::span<const Field> entries() const { return {entries_.data(), count_}; }
  bool empty() const { return count_ == 0; }
  void clear() { count_ = 0; }
  void reserve(size_t entries) { entries_.reserve(entries); }
  // Entries held, taken out ones included, and the bytes their names and values hold.
  size_t capacity() const { return entries_.size(); }
  size_t bytesHeld() const;
  bool operator==(const HeaderFields& other) const { return std::ranges::equal(entries(), other.entries()); }

 private:
  const std::string* findText(FieldName name) const;

  // The first count_ entries are the fields; the others wait to be reused.
  std::vector<Field> entries_;
  size_t count_ = 0;
};

}  // namespace http
