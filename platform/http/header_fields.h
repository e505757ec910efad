// Header fields: names in canonical form, each name with its list of values in the order added.
#pragma once

#include <algorithm>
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

struct Field {
  std::string name;
  std::string value;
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
  void add(std::string_view name, std::string_view value);
  // Replaces all values of the name with one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value, or nullptr when the name is absent.
  const std::string* find(std::string_view name) const;
  // The first value, or the empty text when the name is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  size_t count(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  std::span<const Field> entries() const { return {entries_.data(), count_}; }
  bool empty() const { return count_ == 0; }
  void clear() { count_ = 0; }
  void reserve(size_t entries) { entries_.reserve(entries); }
  // Entries held, taken out ones included, and the bytes their names and values hold.
  size_t capacity() const { return entries_.size(); }
  size_t bytesHeld() const;
  bool operator==(const HeaderFields& other) const { return std::ranges::equal(entries(), other.entries()); }

 private:
  // The first count_ entries are the fields; the others wait to be reused.
  std::vector<Field> entries_;
  size_t count_ = 0;
};

}  // namespace http
