// The media-type table: file extension -> the "Content-Type" value announced for it.
//
// The table joins a built-in list of ten rows with the system's table of media types, which on
// Linux is /etc/mime.types (Debian package media-types) in place of the Windows registry's
// "Content Type" values. It is filled exactly once, at the first lookup, and only read afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mime {

// The extension of a file name: the text from the last "." to the end, the dot included. A "/" or
// "\" after the last dot, or no dot at all, gives "" (no extension); a trailing dot gives ".".
// "chunk-1.m4s" -> ".m4s", "archive.tar.gz" -> ".gz", ".mpd" -> ".mpd", "a.b/c" -> "".
std::string_view extensionOf(std::string_view name);

// Media types by extension. Two maps, both holding values exactly as they are sent:
//   exact map       keyed by the extension as written, dot included;
//   lower-case map  keyed by the lower-cased extension.
// A lookup tries the exact map with the extension unchanged, then the lower-case map with the
// extension lower-cased (A-Z only when every byte is ASCII, else the Unicode simple lower-case
// mapping).
//
// Filling, at the first lookup: the built-in rows go into both maps; then every entry of the system
// file, in file order, passes the storing rules (RFC 2045 syntax, the charset rule) and goes into
// the exact map under its extension as spelled and into the lower-case map under the extension
// lower-cased, replacing what was there. A missing or unreadable system file leaves the built-in
// list alone; nothing is reported.
//
// Thread safety: lookup() may be called from any number of threads at once. The first call fills
// the table (std::call_once) and concurrent first calls wait for it; afterwards the maps are never
// written, and lookups read them without any lock. A lookup of a short ASCII extension does not
// allocate.
class MediaTypeTable {
 public:
  // `systemFile` is the path of a table in the format of /etc/mime.types. Nothing is read until the
  // first lookup.
  explicit MediaTypeTable(std::string systemFile);
  MediaTypeTable(const MediaTypeTable&) = delete;
  MediaTypeTable& operator=(const MediaTypeTable&) = delete;

  // The media type for `extension` (dot included), or "" when the table has none; the empty
  // extension finds nothing. The view stays valid for the life of the table.
  std::string_view lookup(std::string_view extension) const;

 private:
  // Hash and equality that accept std::string_view, so that a lookup builds no std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void fill() const;
  void storeSystemEntry(const std::string& extension, std::string_view value) const;

  const std::string systemFile_;
  mutable std::once_flag filled_;
  // Written only inside fill(), which runs under call_once before any lookup reads them.
  mutable Map exact_;
  mutable Map lower_;
};

// The process-wide table over /etc/mime.types, built at its first use.
const MediaTypeTable& systemMediaTypes();

// systemMediaTypes().lookup(extension).
std::string_view typeByExtension(std::string_view extension);

namespace detail {

// The storing rules for one system entry's value: nullopt when the value is not a media type in
// the syntax of RFC 2045 (section 5.1); otherwise the value as it is stored, which is the value
// unchanged, or, by the charset rule, rewritten with "charset=utf-8" when it begins with exactly
// "text/" and has no charset parameter or an empty one.
std::optional<std::string> storedMediaType(std::string_view value);

// The entries of a table in the format of /etc/mime.types, in file order, as
// (extension with its leading ".", media type) pairs. A line is a media type followed by
// extensions without the dot, separated by white space; a "#" starts a comment that runs to the
// end of the line.
std::vector<std::pair<std::string, std::string>> parseMimeTypes(std::string_view text);

// The lower-cased form of an extension: with every byte below 0x80, A-Z become a-z; otherwise each
// UTF-8 character is lower-cased by the Unicode simple lower-case mapping of the C library (under a
// C.UTF-8 locale of its own, not the process's), and bytes that are not valid UTF-8 stay as they are.
std::string lowerExtension(std::string_view extension);

}  // namespace detail

}  // namespace mime
