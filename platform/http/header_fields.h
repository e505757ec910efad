// Header fields: names in canonical form, each name with its list of values in the order added.
#pragma once

#include <string>
#include <string_view>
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
// Lookups take any spelling of a name, as a lookup of its canonical form.
class HeaderFields {
 public:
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

  const std::vector<Field>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t entries) { entries_.reserve(entries); }
  bool operator==(const HeaderFields&) const = default;

 private:
  std::vector<Field> entries_;
};

}  // namespace http
