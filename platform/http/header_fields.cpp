#include "platform/http/header_fields.h"

#include <algorithm>
#include <array>

#include "platform/base/chars.h"

namespace http {

namespace {

// What a byte is to a name being put in canonical form.
enum class NameByte : uint8_t { kNotToken, kLower, kUpper, kDash, kOther };
constexpr auto kNameBytes = [] {
  std::array<NameByte, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    if (!base::isTokenChar(byte)) continue;
    t[byte] = c >= 'a' && c <= 'z' ? NameByte::kLower
            : c >= 'A' && c <= 'Z' ? NameByte::kUpper
            : c == '-'             ? NameByte::kDash
                                   : NameByte::kOther;
  }
  return t;
}();

// Writes the canonical form of `name` into `f.name`, reusing its memory, with its id and whether
// it is a token.
void assignCanonical(Field& f, FieldName name) {
  if (name.known() != 0) {
    // A reused entry often held the same name: answers of one kind set their fields in one order.
    if (f.known != name.known()) f.name.assign(kKnownNames[name.known() - 1]);
    f.known = name.known();
    f.token = true;
    return;
  }
  const std::string_view text = name.text();
  f.name.assign(text);
  f.known = 0;
  f.token = false;
  if (text.empty()) return;
  // Clients send most names in canonical form: the copy made above is only written where a
  // byte is in the wrong case. A byte outside the token set gives the name back as it came.
  bool upper = true;
  bool recased = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const NameByte k = kNameBytes[static_cast<unsigned char>(text[i])];
    if (k == NameByte::kNotToken) {
      if (recased) f.name.assign(text);
      return;
    }
    if (k == (upper ? NameByte::kLower : NameByte::kUpper)) {
      f.name[i] = upper ? base::toUpper(text[i]) : base::toLower(text[i]);
      recased = true;
    }
    upper = k == NameByte::kDash;
  }
  f.token = true;
  // Another spelling of a known name, as clients send them ("host", "RANGE"); a name that was
  // canonical already was looked up when the key was made.
  if (recased) f.known = knownNameId(f.name);
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  Field f;
  assignCanonical(f, name);
  return std::move(f.name);
}

namespace {

// A stored name is canonical whenever it is a token, and the canonical form of a token depends
// only on its lower-cased form; so a token key matches a stored name ignoring case, and any other
// key only byte for byte. A key spelt as a known name thus matches exactly the fields of its id.
// For other keys, names of another length never match, so most entries are passed over without
// looking at the key's bytes, and whether the key is a token is worked out at most once, only when
// a name matches it in another case.
class NameMatcher {
 public:
  explicit NameMatcher(FieldName key) : key_(key.text()), known_(key.known()) {}
  bool operator()(const Field& f) { return known_ != 0 ? f.known == known_ : matchesText(f.name); }

 private:
  bool matchesText(std::string_view stored) {
    if (stored.size() != key_.size()) return false;
    // Most keys are spelt as stored; only a match in another case needs the token test.
    if (stored == key_) return true;
    if (!base::equalsIgnoreCase(stored, key_)) return false;
    if (token_ < 0) token_ = base::isToken(key_) ? 1 : 0;
    return token_ == 1;
  }

  std::string_view key_;
  uint8_t known_;
  int token_ = -1;  // unknown until a stored name of the key's length turns up
};

}  // namespace

void HeaderFields::add(FieldName name, std::string_view value) {
  if (count_ < entries_.size()) {
    // A taken out entry is no field, so neither view can point into it.
    Field& f = entries_[count_];
    assignCanonical(f, name);
    f.value.assign(value);
  } else {
    // Built before the list may move: the views may point into one of its fields.
    Field f;
    assignCanonical(f, name);
    f.value.assign(value);
    entries_.push_back(std::move(f));
  }
  ++count_;
}

void HeaderFields::set(FieldName name, std::string_view value) {
  // Most sets name a field that is not there yet, and a known name is looked for cheaply.
  if (name.known() == 0 || find(name) != nullptr) remove(name);
  add(name, value);
}

void HeaderFields::remove(FieldName name) {
  // The fields that stay move up in order; the removed ones go behind them by swapping, so that
  // their memory is kept.
  NameMatcher matches(name);
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (matches(entries_[i])) continue;
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  count_ = kept;
}

size_t HeaderFields::bytesHeld() const {
  size_t bytes = 0;
  for (const Field& f : entries_) bytes += f.name.capacity() + f.value.capacity();
  return bytes;
}

const std::string* HeaderFields::findText(FieldName name) const {
  NameMatcher matches(name);
  for (const Field& f : entries()) {
    if (matches(f)) return &f.value;
  }
  return nullptr;
}

size_t HeaderFields::count(FieldName name) const {
  NameMatcher matches(name);
  return static_cast<size_t>(std::ranges::count_if(entries(), [&](const Field& f) { return matches(f); }));
}

std::vector<std::string_view> HeaderFields::values(FieldName name) const {
  NameMatcher matches(name);
  std::vector<std::string_view> out;
  for (const Field& f : entries()) {
    if (matches(f)) out.push_back(f.value);
  }
  return out;
}

}  // namespace http
